#include "process_optimization.h"

#include <psapi.h>
#include <userenv.h>
#include <wtsapi32.h>

#include "process_info.h"
#include "text_helpers.h"
#include "utils/accounts.h"
#include "utils/sessions.h"

namespace {

constexpr DWORD kNoSession = 0xFFFFFFFF;
constexpr int kOwnerSteps = 10;
constexpr int kTitleCharacters = 10;
constexpr DWORD kStartFlags = CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS | CREATE_UNICODE_ENVIRONMENT;

// A handle closed with its scope.
struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h) CloseHandle(h);
  }
};

// Every running process id; the buffer grows until all of them fit.
bool AllProcessIds(std::vector<DWORD>& ids) {
  ids.assign(1024, 0);
  for (;;) {
    const DWORD bytes = static_cast<DWORD>(ids.size() * sizeof(DWORD));
    DWORD needed = 0;
    if (!K32EnumProcesses(ids.data(), bytes, &needed)) return false;
    if (needed < bytes) {
      ids.resize(needed / sizeof(DWORD));
      return true;
    }
    ids.resize(ids.size() * 2);
  }
}

// The first session whose user is exactly `userName`; kNoSession when none is.
DWORD SessionOfUser(const std::wstring& userName) {
  wchar_t computer[256];
  DWORD size = 256;
  if (!GetComputerNameW(computer, &size)) return kNoSession;
  HANDLE server = WTSOpenServerW(computer);
  if (!server) return kNoSession;
  DWORD found = kNoSession;
  PWTS_SESSION_INFOW sessions = nullptr;
  DWORD count = 0;
  if (WTSEnumerateSessionsW(server, 0, 1, &sessions, &count)) {
    for (DWORD i = 0; i < count && found == kNoSession; ++i)
      if (tyk::systools::get_session_user_name(sessions[i].SessionId) == userName) found = sessions[i].SessionId;
    WTSFreeMemory(sessions);
  }
  WTSCloseServer(server);
  return found;
}

// The SID of a token's user; empty when it cannot be read.
std::wstring UserSid(HANDLE token) {
  try {
    return tyk::systools::get_token_user_sid(token);
  } catch (...) {
    return {};
  }
}

// The user a process runs as; empty when it cannot be read.
std::wstring ProcessUserSid(DWORD pid) {
  Handle process{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
  Handle token;
  if (!process.h || !OpenProcessToken(process.h, TOKEN_QUERY, &token.h)) return {};
  return UserSid(token.h);
}

// The user of a session; empty when nobody is logged on there.
std::wstring SessionUserSid(DWORD session) {
  Handle token;
  if (session == kNoSession || !WTSQueryUserToken(session, &token.h)) return {};
  return UserSid(token.h);
}

// The search of TitledWindowOf: the process and the best window found so far.
struct TitledWindowSearch {
  DWORD pid;
  HWND best = nullptr;
};

BOOL CALLBACK FindTitledWindow(HWND window, LPARAM parameter) {
  auto* s = reinterpret_cast<TitledWindowSearch*>(parameter);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t title[kTitleCharacters];
  if (owner == s->pid && GetWindowTextW(window, title, kTitleCharacters) > 0 &&
      (!s->best || reinterpret_cast<uintptr_t>(window) < reinterpret_cast<uintptr_t>(s->best)))
    s->best = window;
  return TRUE;
}

// The titled top-level window of a process with the smallest handle; null when none.
HWND TitledWindowOf(DWORD pid) {
  TitledWindowSearch search{pid};
  EnumWindows(FindTitledWindow, reinterpret_cast<LPARAM>(&search));
  return search.best;
}

}  // namespace

ProcessOptimization::ProcessOptimization(const OptimizationDescriptor& descriptor)
    : PerformanceOptimization(descriptor, nullptr), mode(static_cast<uint32_t>(descriptor.group)) {
  if (!descriptor.target.empty()) {
    std::vector<std::wstring> fields = SplitFields(descriptor.target, L':');
    if (!fields.empty()) processName = fields[0];
    if (fields.size() > 1) processArguments = fields[1];
  }
  DWORD console = WTSGetActiveConsoleSessionId();
  if (console != kNoSession) userName = tyk::systools::get_session_user_name(console);
}

std::wstring ProcessOptimization::GetName() {
  return L"PROC_" + std::to_wstring(mode) + processName + processArguments;
}

bool ProcessOptimization::Apply(int32_t profile) {
  if (profile == 0) {
    if (!Revert()) return false;
    currentProfile = 0;
    return true;
  }
  if (mode == 1) return StartProcess();
  if (mode == 2) return CloseProcess();
  return false;
}

bool ProcessOptimization::Revert() {
  const std::vector<ProcessRecord> closed = closedProcesses;
  const std::vector<ProcessRecord> started = startedProcesses;
  auto take = [this](const ProcessRecord& record) {
    commandLine = record.commandLine;
    processName = record.processName;
    processArguments = record.processArguments;
    userName = record.userName;
  };
  for (const auto& record : closed) {
    take(record);
    StartProcess();
  }
  for (const auto& record : started) {
    take(record);
    CloseProcess();
  }
  closedProcesses.clear();
  startedProcesses.clear();
  return true;
}

bool ProcessOptimization::StartProcess() {
  std::wstring line = !commandLine.empty() ? commandLine : L"\"" + processName + L"\" " + processArguments;
  // Never under the service's own account: without a user nothing is started.
  if (userName.empty()) return false;
  Handle userToken, token;
  if (!WTSQueryUserToken(SessionOfUser(userName), &userToken.h)) return false;
  if (!DuplicateTokenEx(userToken.h, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &token.h))
    return false;
  LPVOID environment = nullptr;
  if (!CreateEnvironmentBlock(&environment, token.h, FALSE)) environment = nullptr;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessAsUserW(token.h, nullptr, line.data(), nullptr, nullptr, FALSE, kStartFlags, environment,
                                      nullptr, &startup, &process);
  if (environment) DestroyEnvironmentBlock(environment);
  if (!started) return false;
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  commandLine = line;
  startedProcesses.push_back({commandLine, processName, processArguments, userName});
  return true;
}

bool ProcessOptimization::CloseProcess() {
  std::vector<DWORD> ids;
  if (!AllProcessIds(ids)) return false;
  const DWORD console = WTSGetActiveConsoleSessionId();
  const std::wstring consoleUser = console == kNoSession ? std::wstring() : tyk::systools::get_session_user_name(console);
  if (!userName.empty() && userName != consoleUser) return false;
  userName = consoleUser;
  // Only the console user's own programs: what is recorded is started again as that user.
  const std::wstring consoleUserSid = SessionUserSid(console);
  bool result = false;
  for (DWORD id : ids) {
    DWORD session = kNoSession;
    if (!ProcessIdToSessionId(id, &session) || session != console) continue;
    ProcessInfo info(id, ProcessInfo::kNames | ProcessInfo::kCommandLine);
    if (info.baseName.empty() || lstrcmpiW(info.baseName.c_str(), processName.c_str()) != 0) continue;
    if (consoleUserSid.empty() || ProcessUserSid(id) != consoleUserSid) continue;
    HWND window = TitledWindowOf(id);
    if (!window) continue;
    for (int step = 0; step < kOwnerSteps; ++step) {
      HWND owner = GetWindow(window, GW_OWNER);
      if (!owner) break;
      window = owner;
    }
    if (!PostMessageW(window, WM_CLOSE, 0, 0)) continue;
    commandLine = info.commandLine;
    closedProcesses.push_back({commandLine, processName, processArguments, userName});
    result = true;
  }
  return result;
}
