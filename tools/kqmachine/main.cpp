// kqmachine: inspects and drives the simulated Windows machine named by KILNQUEST_MACHINE.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "commands.h"
#include "kq/machine/image_loader.h"
#include "kq/machine/machine.h"
#include "kq/machine/paths.h"
#include "kq/machine/processes.h"
#include "kq/machine/text.h"

// A console of the machine: when nothing of the machine started it, it is LocalSystem.
extern "C" __attribute__((visibility("default"))) const int kq_process_console = 1;

namespace {

int usage() {
  std::fputs(
      "usage: kqmachine <verb> ...\n"
      "  init [--image <name|file>]   create the machine from its image (an existing one is kept)\n"
      "  run <program> [arguments...] run a program of the machine as this console's child\n"
      "                               (LocalSystem), with its streams; exits with its exit code\n"
      "  reg add|query|delete ...     the registry, with the syntax and output of reg.exe\n"
      "  path <windows path>          the host path of a Windows path\n"
      "  session list|logon|logoff|lock|unlock ...  sessions and their events\n"
      "  clock show|advance <ms>|suspend <ms>   the machine's test clock\n"
      "  power [show|ac|display|scheme|set|source] ...  power source, display and power schemes\n"
      "  battery show|set ...         the batteries\n"
      "  task list|show|run|stop|enable|disable ...  scheduled tasks of the Task Scheduler\n"
      "  app start|list|close ...     desktop programs of the sessions and their windows\n"
      "  service list|status|history|start|stop|control ...  services of the service control manager\n"
      "  shutdown [--timeout <ms>]    pre-shutdown and shutdown controls to the running services\n"
      "  device arrive|remove <class guid> <name>   device-interface arrivals and removals\n"
      "  radio [show] | bt|wifi on|off [--hardware]  the Bluetooth and Wi-Fi radios' switches\n"
      "  bt [show] | connect|disconnect [<device>]   remote Bluetooth devices\n"
      "  wifi [show] | connect <ssid> | disconnect   Wi-Fi networks\n"
      "  adapter [list] | enable|disable <adapter>   network adapters\n"
      "  net [show] | adapter|route|neighbour put|remove ... | fail ...  the IP network of the adapters\n"
      "  nlm [list] | add|put|rename|category|remove ... | fail ...  the Network List Manager's networks\n"
      "  backlight [show] | set <level>              the keyboard backlight\n"
      "  settings get|set <path> [value]             the product's settings\n"
      "  telemetry [list] [--folder <path>]          the telemetry client's records\n"
      "  cert add-root <pem file> | list | store     the machine's root store\n"
      "  security <windows path>                     a file's or folder's security descriptor (SDDL)\n"
      "  icmp answer|silent <destination> ... | log  the machine's ICMP echo answers and requests\n"
      "  gpu [show] | add | set | usage ...          display adapters and what processes use of them\n"
      "  proxy show|set <host:port>|clear            the machine's proxy setting (WinHTTP's default)\n"
      "  dump <file>                                 a minidump's type, exception code and comment\n",
      stderr);
  return 2;
}

int init(const kqmachine::Args& args) {
  std::string image = "default";
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == L"--image") image = kq::text::to_utf8(args[i + 1]);
  const char* env = std::getenv("KILNQUEST_MACHINE");
  // root() creates the default machine on first use; an explicit image is made here.
  std::string root;
  if (image != "default") {
    root = env && *env ? env : "var/machine";
    root = std::filesystem::absolute(root).lexically_normal().string();
    kq::machine::create_machine(root, kq::machine::load_image(image));
  }
  root = kq::machine::root();
  // Programs and libraries built since the machine was made get their links.
  kq::machine::link_programs(root, kq::machine::load_image(image));
  std::printf("%s\n", root.c_str());
  return 0;
}

BOOL WINAPI keep_running(DWORD) { return TRUE; }

// The program as a process of the machine that this console started: LocalSystem in
// session 0, with this console's streams. Ctrl+C reaches the program; this tool waits
// for its end.
int run(const kqmachine::Args& args) {
  if (args.empty()) return usage();
  std::wstring line = kq::machine::join_command_line(args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "ERROR: cannot start the program (%lu)\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  SetConsoleCtrlHandler(keep_running, TRUE);
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

int path(const kqmachine::Args& args) {
  if (args.size() != 1) return usage();
  std::string host = kq::machine::host_path(args[0]);
  if (host.empty()) {
    std::fputs("ERROR: not a path of the machine's drive C:\n", stderr);
    return 1;
  }
  std::printf("%s\n", host.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string verb = argv[1];
  kqmachine::Args args;
  for (int i = 2; i < argc; ++i) args.push_back(kq::text::from_utf8(argv[i]));
  try {
    // Another user's machine is refused before any command begins, in one line.
    kq::machine::refuse_another_users_machine();
    if (verb == "init") return init(args);
    if (verb == "run") return run(args);
    if (verb == "reg") return kqmachine::reg_command(args);
    if (verb == "path") return path(args);
    if (verb == "session") return kqmachine::session_command(args);
    if (verb == "clock") return kqmachine::clock_command(args);
    if (verb == "power") return kqmachine::power_command(args);
    if (verb == "battery") return kqmachine::battery_command(args);
    if (verb == "service") return kqmachine::service_command(args);
    if (verb == "task") return kqmachine::task_command(args);
    if (verb == "app") return kqmachine::app_command(args);
    if (verb == "shutdown") return kqmachine::shutdown_command(args);
    if (verb == "device") return kqmachine::device_command(args);
    if (verb == "radio") return kqmachine::radio_command(args);
    if (verb == "bt") return kqmachine::bt_command(args);
    if (verb == "wifi") return kqmachine::wifi_command(args);
    if (verb == "adapter") return kqmachine::adapter_command(args);
    if (verb == "net") return kqmachine::net_command(args);
    if (verb == "nlm") return kqmachine::nlm_command(args);
    if (verb == "backlight") return kqmachine::backlight_command(args);
    if (verb == "settings") return kqmachine::settings_command(args);
    if (verb == "telemetry") return kqmachine::telemetry_command(args);
    if (verb == "cert") return kqmachine::cert_command(args);
    if (verb == "security") return kqmachine::security_command(args);
    if (verb == "icmp") return kqmachine::icmp_command(args);
    if (verb == "gpu") return kqmachine::gpu_command(args);
    if (verb == "proxy") return kqmachine::proxy_command(args);
    if (verb == "dump") return kqmachine::dump_command(args);
  } catch (const kq::machine::machine_refused&) {
    return 1;  // said where it was refused
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ERROR: %s\n", e.what());
    return 1;
  }
  return usage();
}
