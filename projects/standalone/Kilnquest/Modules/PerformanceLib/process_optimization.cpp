#include "process_optimization.h"

#include <userenv.h>
#include <wtsapi32.h>

#include <algorithm>
#include <map>

#include "log/line_prefix.h"
#include "optimization_records.h"
#include "process_info.h"
#include "text_helpers.h"
#include "utils/accounts.h"
#include "utils/sessions.h"

namespace {

const tyk::log::area_tag g_tag("performance");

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

// Calls visit(id, info) for every process of the image (compared without case) in the
// session, `info` taken with `options`; false when the processes cannot be listed.
template <class Visit>
bool ForEachInstance(const std::wstring& image, DWORD session, DWORD options, Visit visit) {
  std::vector<DWORD> ids;
  if (!AllProcessIds(ids)) return false;
  for (DWORD id : ids) {
    DWORD in = kNoSession;
    if (!ProcessIdToSessionId(id, &in) || in != session) continue;
    ProcessInfo info(id, options);
    if (info.baseName.empty() || lstrcmpiW(info.baseName.c_str(), image.c_str()) != 0) continue;
    visit(id, info);
  }
  return true;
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

ProgramCopy CopyOf(DWORD id, const ProcessInfo& info) {
  return {id, (static_cast<ULONGLONG>(info.creationTime.dwHighDateTime) << 32) | info.creationTime.dwLowDateTime};
}

// The copies of the image running as `userName` in that user's session, but those in
// `weighed` (null: none); with `weigh`, the copies counted join `weighed`.
size_t CountCopies(const std::wstring& image, const std::wstring& userName, std::set<ProgramCopy>* weighed,
                   bool weigh) {
  const DWORD session = userName.empty() ? kNoSession : SessionOfUser(userName);
  const std::wstring userSid = SessionUserSid(session);
  if (userSid.empty()) return 0;
  size_t count = 0;
  ForEachInstance(image, session, ProcessInfo::kNames, [&](DWORD id, const ProcessInfo& info) {
    if (ProcessUserSid(id) != userSid) return;
    const ProgramCopy copy = CopyOf(id, info);
    if (weighed && weighed->count(copy)) return;
    if (weighed && weigh) weighed->insert(copy);
    ++count;
  });
  return count;
}

std::map<std::wstring, std::wstring> RecordFields(const ProcessRecord& record) {
  return {{L"commandLine", record.commandLine},
          {L"processArguments", record.processArguments},
          {L"processName", record.processName},
          {L"userName", record.userName}};
}

ProcessRecord RecordOf(const std::wstring& name, const std::map<std::wstring, std::wstring>& fields) {
  auto field = [&fields](const wchar_t* key) {
    auto it = fields.find(key);
    return it == fields.end() ? std::wstring() : it->second;
  };
  return {field(L"commandLine"), field(L"processName"), field(L"processArguments"), field(L"userName"), name};
}

// Text order without regard to case, as Windows compares image and user names.
struct NoCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const { return lstrcmpiW(a.c_str(), b.c_str()) < 0; }
};

// The recorded programs closed by the optimisation of `processName`.
std::vector<ProcessRecord> RecordedPrograms(const std::wstring& processName) {
  std::vector<ProcessRecord> programs;
  for (const auto& name : batt::records::Names(batt::records::kProcesses)) {
    std::wstring text;
    if (!batt::records::Read(batt::records::kProcesses, name, text)) continue;
    ProcessRecord record = RecordOf(name, batt::records::ParseFields(text));
    if (processName.empty() || lstrcmpiW(record.processName.c_str(), processName.c_str()) == 0)
      programs.push_back(std::move(record));
  }
  return programs;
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
  // Programs an earlier run closed and could not start again: profile 0 starts them.
  // Those that run now need nothing (the run was killed before it asked them to close,
  // or the user started them again); a pass of this run may close them anew.
  earlierClosed = NotRunning(RecordedPrograms(processName), &weighed, true);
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
  if (mode == 2) {
    KeepMissingOnRecord();
    return CloseProcess();
  }
  return false;
}

void ProcessOptimization::KeepMissingOnRecord() {
  if (earlierClosed.empty() && closedProcesses.empty()) return;
  std::vector<ProcessRecord> closed;
  closed.swap(earlierClosed);
  closed.insert(closed.end(), closedProcesses.begin(), closedProcesses.end());
  closedProcesses = NotRunning(closed, &weighed, true);
}

bool ProcessOptimization::Revert() {
  // Every program closed and not started again, by this run or an earlier one: copies the
  // user started since are counted against them all alike.
  std::vector<ProcessRecord> closed;
  closed.swap(earlierClosed);
  closed.insert(closed.end(), closedProcesses.begin(), closedProcesses.end());
  closedProcesses.clear();
  StartRecordedAgain(NotRunning(closed, &weighed, false));
  // Nothing is left to weigh against: a later close weighs what runs then.
  weighed.clear();
  const std::vector<ProcessRecord> started = startedProcesses;
  for (const auto& record : started) {
    commandLine = record.commandLine;
    processName = record.processName;
    processArguments = record.processArguments;
    userName = record.userName;
    CloseProcess();
  }
  startedProcesses.clear();
  return true;
}

std::vector<ProcessRecord> ProcessOptimization::NotRunning(const std::vector<ProcessRecord>& records,
                                                          std::set<ProgramCopy>* weighed, bool weigh) {
  std::map<std::wstring, size_t, NoCase> running;  // by image and user
  std::vector<ProcessRecord> left;
  for (const auto& record : records) {
    const std::wstring key = record.processName + L"\n" + record.userName;
    auto found = running.find(key);
    if (found == running.end())
      found = running.emplace(key, CountCopies(record.processName, record.userName, weighed, weigh)).first;
    if (found->second == 0) {
      left.push_back(record);
      continue;
    }
    --found->second;
    TYK_LOG(2, &g_tag, L"%s closed by the product runs already", record.processName.c_str());
    batt::records::Remove(batt::records::kProcesses, record.recordName);
  }
  return left;
}

void ProcessOptimization::StartRecordedAgain(const std::vector<ProcessRecord>& records) {
  for (const auto& record : records) {
    TYK_LOG(2, &g_tag, L"Starting %s closed by the product", record.processName.c_str());
    StartAsUser(record);
    batt::records::Remove(batt::records::kProcesses, record.recordName);
  }
}

void ProcessOptimization::RestoreRecordedPrograms() {
  StartRecordedAgain(NotRunning(RecordedPrograms(L""), nullptr, false));
}

bool ProcessOptimization::StartProcess() {
  std::wstring line = StartAsUser({commandLine, processName, processArguments, userName, {}});
  if (line.empty()) return false;
  commandLine = line;
  startedProcesses.push_back({commandLine, processName, processArguments, userName, {}});
  return true;
}

std::wstring ProcessOptimization::StartAsUser(const ProcessRecord& record) {
  std::wstring line = !record.commandLine.empty() ? record.commandLine
                                                  : L"\"" + record.processName + L"\" " + record.processArguments;
  // Never under the service's own account: without a user nothing is started.
  if (record.userName.empty()) return {};
  Handle userToken, token;
  if (!WTSQueryUserToken(SessionOfUser(record.userName), &userToken.h)) return {};
  if (!DuplicateTokenEx(userToken.h, MAXIMUM_ALLOWED, nullptr, SecurityIdentification, TokenPrimary, &token.h))
    return {};
  LPVOID environment = nullptr;
  if (!CreateEnvironmentBlock(&environment, token.h, FALSE)) environment = nullptr;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessAsUserW(token.h, nullptr, line.data(), nullptr, nullptr, FALSE, kStartFlags,
                                      environment, nullptr, &startup, &process);
  if (environment) DestroyEnvironmentBlock(environment);
  if (!started) return {};
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return line;
}

bool ProcessOptimization::CloseProcess() {
  const DWORD console = WTSGetActiveConsoleSessionId();
  const std::wstring consoleUser = console == kNoSession ? std::wstring() : tyk::systools::get_session_user_name(console);
  if (!userName.empty() && userName != consoleUser) return false;
  userName = consoleUser;
  // Only the console user's own programs: what is recorded is started again as that user.
  const std::wstring consoleUserSid = SessionUserSid(console);
  bool result = false;
  const bool listed = ForEachInstance(processName, console, ProcessInfo::kNames | ProcessInfo::kCommandLine,
                                      [&](DWORD id, const ProcessInfo& info) {
    // Weighed whatever becomes of it: left alone, or asked to close and perhaps not ended
    // by profile 0, it is no copy the user started again.
    weighed.insert(CopyOf(id, info));
    if (consoleUserSid.empty() || ProcessUserSid(id) != consoleUserSid) return;
    HWND window = TitledWindowOf(id);
    if (!window) return;
    for (int step = 0; step < kOwnerSteps; ++step) {
      HWND owner = GetWindow(window, GW_OWNER);
      if (!owner) break;
      window = owner;
    }
    // What profile 0 must start again is on record before the program is asked to close.
    ProcessRecord record{info.commandLine, processName, processArguments, userName,
                         processName + L" " + std::to_wstring(id)};
    const std::wstring fields = batt::records::FieldsText(RecordFields(record));
    if (!batt::records::Write(batt::records::kProcesses, record.recordName, fields)) {
      TYK_LOG(7, &g_tag, L"Cannot record the program %s to start again, error: %u", processName.c_str(),
              static_cast<unsigned>(GetLastError()));
      return;
    }
    if (!PostMessageW(window, WM_CLOSE, 0, 0)) {
      batt::records::Remove(batt::records::kProcesses, record.recordName);
      return;
    }
    commandLine = info.commandLine;
    // One asked again (it had not ended) stays one record.
    if (std::none_of(closedProcesses.begin(), closedProcesses.end(),
                     [&](const ProcessRecord& closed) { return closed.recordName == record.recordName; }))
      closedProcesses.push_back(std::move(record));
    result = true;
  });
  return listed && result;
}
