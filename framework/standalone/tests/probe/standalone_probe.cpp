// A program of the product for the framework's tests; it prints what it observes.
//   paths [change]          every folder of Paths ("name=value"); with change, the data
//                           folder's value is changed after the first reads and the
//                           folders read again
//   svc                     starts a settings service: "ok", or "error <text>"
//   write-stream <section>  writes zecfg://usercfg/<section>/K<i> = i for i = 0, 1, ...
//                           through a settings service, printing "wrote <i>" after each
//   logger [nopaths|nosvc]  a standalone logger "probe.log" (with Paths and the settings
//                           service registered unless told otherwise); then answers
//                           lines of its input: "level" prints "<level> <file>", "log"
//                           writes a line at level 0 and one at 2, "quit" ends
//   identity                the product identity's version, build number and hardware
//                           identifier, each as "<name>=<value> <answer>"
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "lifetime/main_at_exit.h"
#include "standalone/paths.h"
#include "standalone/plugin_manager.h"
#include "standalone/product_identity.h"
#include "standalone/settings_svc.h"
#include "standalone/standalone_logger.h"
#include "utils/registry.h"
#include "utils/string_conv.h"

extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace {

using namespace tyk::standalone;

constexpr wchar_t kProductKey[] = L"Software\\Zentu Software\\Kilnquest";
const tyk::log::area_tag g_tag("probe");

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void print_paths(Paths& paths) {
  say("program=" + to_narrow(paths.GetProgramFolder()));
  say("data=" + to_narrow(paths.GetDataFolder()));
  say("log=" + to_narrow(paths.GetLogFolder()));
  say("setup=" + to_narrow(paths.GetSetupFolder()));
  say("backups=" + to_narrow(paths.GetBackupsFolder()));
  say("known=" + to_narrow(paths.GetKnownFolder()));
  say(std::string("key=") + to_narrow(paths.GetProductRegistryKey()));
}

int paths(bool change) {
  Paths paths(kProductKey);
  print_paths(paths);
  if (change) {
    tyk::registry::set_string(HKEY_LOCAL_MACHINE, kProductKey, L"DataFolder", L"C:\\Elsewhere", REG_SZ);
    Paths another(kProductKey);
    print_paths(another);
  }
  return 0;
}

int svc() {
  try {
    SettingsSvc service(Paths(kProductKey), L"zentu-kq");
    say("ok");
  } catch (const std::exception& e) {
    say(std::string("error ") + e.what());
  }
  return 0;
}

int write_stream(const std::wstring& section) {
  SettingsSvc service(Paths(kProductKey), L"zentu-kq");
  for (uint32_t i = 0; i < 1000000; ++i) {
    std::wstring path = L"zecfg://usercfg/" + section + L"/K" + std::to_wstring(i);
    if (int32_t status = service.SetDword(path.c_str(), i)) {
      say("failed " + std::to_string(status));
      return 1;
    }
    say("wrote " + std::to_string(i));
  }
  return 0;
}

int logger(const std::string& without) {
  auto manager = GetPluginManager();
  auto paths = std::make_shared<Paths>(kProductKey);
  if (without != "nopaths") manager->Register(paths);
  if (without != "nosvc") manager->Register(std::make_shared<SettingsSvc>(*paths, L"zentu-kq"));
  {
    StandaloneLogger logger(L"probe.log");
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "level") {
        auto& l = logger.logger();
        say(l ? std::to_string(l->get_level()) + " " + l->get_file_name() : "none");
      } else if (line == "log") {
        logger.logger()->log(0, &g_tag, "debug line");
        logger.logger()->log(2, &g_tag, "information line");
        logger.logger()->flush();
        say("logged");
      } else if (line == "quit") {
        break;
      }
    }
  }
  std::static_pointer_cast<PluginManager>(manager)->Clear();
  return 0;
}

int identity() {
  ProductIdentity identity(154, 1);
  std::wstring version, hardware_id;
  uint32_t build = 0;
  bool has_version = identity.GetProductVersion(version);
  bool has_build = identity.GetBuildNumber(build);
  bool has_id = identity.GetHardwareId(hardware_id);
  say("version=" + to_narrow(version) + " " + std::to_string(has_version));
  say("build=" + std::to_string(build) + " " + std::to_string(has_build));
  say("hardware_id=" + to_narrow(hardware_id) + " " + std::to_string(has_id));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  std::string argument = argc > 2 ? argv[2] : "";
  int code = 2;
  if (mode == "paths") code = paths(argument == "change");
  else if (mode == "svc") code = svc();
  else if (mode == "write-stream") code = write_stream(to_wide(argument));
  else if (mode == "logger") code = logger(argument);
  else if (mode == "identity") code = identity();
  tyk::main::impl::run_at_exit_actions();
  return code;
}
