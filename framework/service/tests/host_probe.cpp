// A program that runs one service definition through the single-service host, for the
// host's tests. Every callback and what it sees is a line of C:\KqHost\probe.log (tag
// "probe"), beside the host's own lines.
//   --name <name>        the row's name (default KqHostSvc); --rows 2 adds "<name>2"
//   --flags <n>          the definition's flags (decimal or 0x...)
//   --init ok|false|throw|wait
//                        what init does; wait: until the event Global\KqHostProbeInit
//   --stop false         stop returns false
//   --bare               no callbacks but init, run and stop
//   --module <file>      callbacks from that library beside the program, none given here
//   /runasapp            console mode (the exit code is runAsApplication's)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "lifetime/main_at_exit.h"
#include "log/log.h"
#include "service/single_service.h"

// GUID_DEVINTERFACE_NET
constexpr GUID kNetInterfaces = {0xcac88484, 0x7515, 0x4c03, {0x82, 0xe6, 0x71, 0xa8, 0x7a, 0xba, 0xc3, 0x61}};

namespace {

constinit const tyk::log::area_tag g_tag("probe");

template <class... A>
void record(const wchar_t* format, A... arguments) {
  tyk::log::write_format(2, &g_tag, format, arguments...);
}

LONG CALLBACK observe(PEXCEPTION_POINTERS pointers) {
  const EXCEPTION_RECORD* r = pointers->ExceptionRecord;
  if ((r->ExceptionCode & 0xFFFFFF00u) == 0x60AA0000u && r->NumberParameters >= 2 && r->ExceptionInformation[1])
    record(L"self dump 0x%08X %hs", r->ExceptionCode,
           std::string(reinterpret_cast<const char*>(r->ExceptionInformation[1]), r->ExceptionInformation[0]).c_str());
  return EXCEPTION_CONTINUE_SEARCH;
}

std::string option(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return fallback;
}

bool has(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return true;
  return false;
}

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The manager's view of the service now (0: unknown).
DWORD reported_state(const std::wstring& name) {
  DWORD state = 0;
  if (SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)) {
    if (SC_HANDLE service = OpenServiceW(scm, name.c_str(), SERVICE_QUERY_STATUS)) {
      SERVICE_STATUS status{};
      if (QueryServiceStatus(service, &status)) state = status.dwCurrentState;
      CloseServiceHandle(service);
    }
    CloseServiceHandle(scm);
  }
  return state;
}

}  // namespace

int main(int argc, char** argv) {
  tyk::log::set_log_file(L"C:\\KqHost\\probe.log");
  AddVectoredExceptionHandler(1, observe);

  ServiceDefinition d;
  d.name = wide(option(argc, argv, "--name", "KqHostSvc"));
  d.flags = static_cast<uint32_t>(std::strtoul(option(argc, argv, "--flags", "0").c_str(), nullptr, 0));
  d.moduleName = wide(option(argc, argv, "--module", ""));
  d.deviceInterfaceClass = kNetInterfaces;
  if (d.moduleName.empty()) {
    const std::string init = option(argc, argv, "--init", "ok");
    const bool stop_result = option(argc, argv, "--stop", "true") != "false";
    d.init = [init] {
      record(L"init");
      if (init == "false") return false;
      if (init == "throw") throw std::runtime_error("init broke");
      if (init == "wait") {
        HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"Global\\KqHostProbeInit");
        record(L"init waiting");
        WaitForSingleObject(release, INFINITE);
        CloseHandle(release);
        record(L"init released");
      }
      return true;
    };
    d.run = [] { record(L"run"); };
    d.stop = [stop_result] {
      record(L"stop");
      return stop_result;
    };
    if (!has(argc, argv, "--bare")) {
      d.shutdown = [] {
        record(L"shutdown");
        return true;
      };
      d.custom = [](DWORD control) { record(L"custom %u", control); };
      d.deviceEvent = [](DWORD type, LPVOID) { record(L"device %u", type); };
      d.sessionChange = [](DWORD type, LPVOID data) {
        record(L"session %u %u", type, static_cast<WTSSESSION_NOTIFICATION*>(data)->dwSessionId);
      };
      d.powerEvent = [](DWORD type, LPVOID) { record(L"power %u", type); };
    }
  }
  const std::wstring name = d.name;
  tyk::main::impl::push_at_exit_action([name] { record(L"at-exit state %u", reported_state(name)); });

  auto& rows = SingleService::table();
  rows.clear();
  if (option(argc, argv, "--rows", "1") == "2") {
    ServiceDefinition second = d;
    second.name += L"2";
    rows.emplace_back(d);
    rows.emplace_back(second);
  } else {
    rows.emplace_back(d);
  }

  int code = 0;
  try {
    if (std::wcsstr(GetCommandLineW(), L"/runasapp")) {
      bool allocated = false, installed = false;
      code = static_cast<int>(SingleService::runAsApplication(allocated, installed));
      if (installed) SetConsoleCtrlHandler(SingleService::consoleCtrlHandler, FALSE);
      if (allocated) FreeConsole();
    } else {
      SingleService::dispatch();
    }
  } catch (const std::exception& e) {
    record(L"failed: %hs", e.what());
    code = 1;
  }
  tyk::main::impl::run_at_exit_actions();
  return code;
}
