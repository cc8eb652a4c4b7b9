// The service handler's callbacks in a plain process, one at a time as the test says on
// the standard input (one command a line; each answered with one line):
//   init | run | stop | shutdown        the callback; answers its name and result
//   plugins                             "plugins" and the names of the plug-ins registered
//   power <type> [<guid> <dword>]       powerEventNotification with a POWERBROADCAST_SETTING
//                                       (or none) that is wiped as soon as the call returns
//   device <type> <devtype> <path>      deviceEventNotification with a broadcast of that
//                                       device type and interface path
//   session <type> <id>                 serviceSessionChange
//   thread                              "thread <id>": the thread that makes the calls
//   ask                                 "ask <reply>": app.utils.IsServiceInitialized asked
//                                       inside the process
//   params                              "params <JSON>": the default IPM parameters of the
//                                       registered extractor, {key: [field, value]}
//                                       ("params none" without one)
//   quit                                the stop callback when the service is still
//                                       initialised (its process never ends before
//                                       one), the at-exit actions, then the end
#include <windows.h>
#include <dbt.h>
#include <wtsapi32.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "event_routing/requests.h"
#include "init_logger.h"
#include "lifetime/main_at_exit.h"
#include "service_events.h"
#include "service_handler.h"
#include "standalone/parameters_extractor.h"
#include "standalone/plugin_manager.h"
#include "utils/json_helpers.h"

// A 32-bit program, as the service is.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace {

const wchar_t* const kPluginNames[] = {L"ProductParamsProvider", L"Paths", L"SettingsSvc", L"ScheduleTimer",
                                       L"ParametersExtractor", L"RPC", L"DorvakReporter", L"GeneralManager",
                                       L"PerfMeter", L"Performance"};

bool parse_guid(const std::string& text, GUID* g) {
  unsigned d[11];
  if (std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d[0], &d[1], &d[2], &d[3], &d[4], &d[5],
                  &d[6], &d[7], &d[8], &d[9], &d[10]) != 11)
    return false;
  g->Data1 = d[0];
  g->Data2 = static_cast<unsigned short>(d[1]);
  g->Data3 = static_cast<unsigned short>(d[2]);
  for (int i = 0; i < 8; ++i) g->Data4[i] = static_cast<unsigned char>(d[3 + i]);
  return true;
}

void power(std::istringstream& in) {
  DWORD type = 0;
  in >> type;
  std::string guid;
  DWORD value = 0;
  if (!(in >> guid >> value)) {
    powerEventNotification(type, nullptr);
    return;
  }
  std::vector<unsigned char> buffer(offsetof(POWERBROADCAST_SETTING, Data) + sizeof value + 8);
  auto* setting = reinterpret_cast<POWERBROADCAST_SETTING*>(buffer.data());
  parse_guid(guid, &setting->PowerSetting);
  setting->DataLength = sizeof value;
  std::memcpy(setting->Data, &value, sizeof value);
  powerEventNotification(type, setting);
  // The system's record is gone once the handler has returned.
  std::memset(buffer.data(), 0xCD, buffer.size());
}

void device(std::istringstream& in) {
  DWORD type = 0, device_type = 0;
  std::string path;
  in >> type >> device_type >> path;
  std::wstring name(path.begin(), path.end());
  std::vector<unsigned char> buffer(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) +
                                    (name.size() + 1) * sizeof(WCHAR));
  auto* broadcast = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(buffer.data());
  broadcast->dbcc_size = static_cast<DWORD>(buffer.size());
  broadcast->dbcc_devicetype = device_type;
  std::memcpy(broadcast->dbcc_name, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
  deviceEventNotification(type, broadcast);
  std::memset(buffer.data(), 0xCD, buffer.size());
}

}  // namespace

int main() {
  InitLogger();
  bool initialised = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "init") {
      initialised = serviceInit();
      std::printf("init %d\n", initialised ? 1 : 0);
    } else if (verb == "run") {
      serviceRun();
      std::printf("run\n");
    } else if (verb == "stop") {
      initialised = false;
      std::printf("stop %d\n", serviceStop() ? 1 : 0);
    } else if (verb == "shutdown") {
      initialised = false;
      std::printf("shutdown %d\n", serviceShutdown() ? 1 : 0);
    } else if (verb == "plugins") {
      std::printf("plugins");
      auto manager = tyk::standalone::GetPluginManager();
      for (const wchar_t* name : kPluginNames)
        if (manager->Find(name)) std::printf(" %ls", name);
      std::printf("\n");
    } else if (verb == "power") {
      power(in);
      std::printf("power\n");
    } else if (verb == "device") {
      device(in);
      std::printf("device\n");
    } else if (verb == "session") {
      DWORD type = 0;
      WTSSESSION_NOTIFICATION notification{sizeof notification, 0};
      in >> type >> notification.dwSessionId;
      serviceSessionChange(type, &notification);
      std::printf("session\n");
    } else if (verb == "thread") {
      std::printf("thread %lu\n", static_cast<unsigned long>(GetCurrentThreadId()));
    } else if (verb == "ask") {
      Json::Value result, error;
      tyk::event_routing::SendJsonRequest("app.utils.IsServiceInitialized", Json::Value(), result, error, {});
      std::printf("ask %s\n", result.isBool() ? (result.asBool() ? "true" : "false") : "none");
    } else if (verb == "params") {
      auto extractor = tyk::standalone::GetPlugin<tyk::standalone::IParametersExtractor>(
          tyk::standalone::GetPluginManager());
      Json::Value all(Json::objectValue);
      if (extractor) {
        for (const auto& [key, field_value] :
             extractor->GetIpmParamsMapWithFields(tyk::standalone::ParameterNames{"IPM_URL_PARAMS_DEFAULT"})) {
          all[key].append(field_value.first);
          all[key].append(field_value.second);
        }
      }
      std::printf("params %s\n", extractor ? tyk::json::to_compact_string(all).c_str() : "none");
    } else if (verb == "quit") {
      break;
    } else {
      std::printf("unknown %s\n", verb.c_str());
    }
    std::fflush(stdout);
  }
  // Left running, the performance module's objects would outlive the plug-ins they save
  // through.
  if (initialised) serviceStop();
  tyk::main::impl::run_at_exit_actions();
  return 0;
}
