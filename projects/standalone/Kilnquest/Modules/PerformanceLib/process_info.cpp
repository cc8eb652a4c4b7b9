/*
 * Builds a ProcessInfo snapshot: the constructor opens the process, reads its times and names
 * through ReadNames, and, when the options ask, queries the basic information and reads the
 * command line out of the process memory. ReadCommandLine hands that text to SplitCommandLine,
 * which cuts it after the image path or its name; with no usable image path, ParseCommandLine
 * finds the program by resolving candidate tokens with ResolveExecutablePath. Prepared applies the
 * shared normalisation before any split. The Windows folder and the NtQueryInformationProcess
 * pointer are computed once and cached in function-local statics.
 */
#include "process_info.h"

#include <wchar.h>
#include <psapi.h>
#include <shlwapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using NtQueryInformationProcessFn = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

constexpr wchar_t kSystemRoot[] = L"\\SystemRoot";  // an image path's prefix
// The character count of kSystemRoot, so the rest keeps its own backslash:
// "\SystemRoot\System32\a.exe" becomes the Windows folder followed by "\System32\a.exe".
constexpr size_t kSystemRootLength = 11;
constexpr wchar_t kSystemRootFolder[] = L"\\SystemRoot\\";  // a command line's prefix
// Twelve characters drop the prefix's trailing backslash, because WindowsFolder() already ends
// with one.
constexpr size_t kSystemRootFolderLength = 12;
// The first attempt runs at once, so a name gets at most four 25 ms pauses (about 100 ms) before
// it is given up.
constexpr int kNameAttempts = 5;
constexpr DWORD kNameRetryMs = 25;

// The Windows folder with its trailing backslash; empty when it cannot be read.
const std::wstring& WindowsFolder() {
  // Initialised once. A failed or truncated read (n >= MAX_PATH) caches the empty string for every
  // later call.
  static const std::wstring folder = [] {
    wchar_t buffer[MAX_PATH + 2] = {};
    UINT n = GetWindowsDirectoryW(buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::wstring();
    PathAddBackslashW(buffer);
    return std::wstring(buffer);
  }();
  return folder;
}

NtQueryInformationProcessFn NtQuery() {
  static const auto function = [] {
    HMODULE ntdll = LoadLibraryW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<NtQueryInformationProcessFn>(GetProcAddress(ntdll, "NtQueryInformationProcess"))
                 : nullptr;
  }();
  return function;
}

bool StartsWithNoCase(const std::wstring& text, size_t at, const std::wstring& prefix) {
  // The length check comes first, so _wcsnicmp never reads past the end of `text`.
  return text.size() >= at + prefix.size() && _wcsnicmp(text.c_str() + at, prefix.c_str(), prefix.size()) == 0;
}

// A name through one of the psapi readers, tried again a few times: a process that has
// just started may not have its image mapped yet.
template <class Reader>
std::wstring ReadWithRetries(Reader read) {
  wchar_t buffer[MAX_PATH + 1] = {};
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    if (attempt) Sleep(kNameRetryMs);
    DWORD n = read(buffer, MAX_PATH);
    // A zero return counts as a failed attempt. The length is clamped to the buffer.
    if (n) return std::wstring(buffer, std::min<DWORD>(n, MAX_PATH));
  }
  return {};
}

void FixSystemRootImagePath(std::wstring& path) {
  if (!StartsWithNoCase(path, 0, kSystemRoot)) return;
  wchar_t folder[MAX_PATH + 1] = {};
  UINT n = GetWindowsDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  // GetWindowsDirectoryW gives no trailing backslash, and the remainder starts with one, so the
  // two join cleanly.
  path = std::wstring(folder, n) + path.substr(kSystemRootLength);
  if (path.size() > MAX_PATH) path.resize(MAX_PATH);
}

// PathRemoveBlanksW on a string.
void RemoveBlanks(std::wstring& path) {
  // PathRemoveBlanksW edits a NUL-terminated buffer in place, so the text is copied out and back.
  std::vector<wchar_t> buffer(path.begin(), path.end());
  buffer.push_back(L'\0');
  PathRemoveBlanksW(buffer.data());
  path = buffer.data();
}

bool ResolveOne(const std::wstring& name, std::wstring& fullPath) {
  if (name.size() >= MAX_PATH) return false;
  // An absolute name is only qualified and must exist. A relative one is searched for with
  // PathFindOnPathW, which writes the found path into the same buffer, hence the copy into
  // `found`.
  if (!PathIsRelativeW(name.c_str())) {
    wchar_t qualified[MAX_PATH] = {};
    if (!PathSearchAndQualifyW(name.c_str(), qualified, MAX_PATH) || !PathFileExistsW(qualified)) return false;
    fullPath = qualified;
    return true;
  }
  wchar_t found[MAX_PATH + 1] = {};
  if (name.size() + 1 > std::size(found)) return false;
  std::memcpy(found, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  if (!PathFindOnPathW(found, nullptr)) return false;
  fullPath = found;
  return true;
}

// Order: environment variables first, then a "\SystemRoot\" prefix (recognised only at the very
// first character), then leading blanks.
std::wstring Prepared(const wchar_t* commandLine) {
  std::wstring cmd;
  ExpandEnvironment(commandLine, cmd);
  ReplaceSystemRootPrefix(cmd);
  TrimLeadingSpaces(cmd);
  return cmd;
}

// A program path as a command line's first token: quoted when a blank would split it.
std::wstring CommandLineProgram(const std::wstring& path) {
  // For example, C:\Program Files\a.exe becomes "C:\Program Files\a.exe" in quotes, while
  // C:\Tools\a.exe stays bare.
  return path.find_first_of(L" \t") == std::wstring::npos ? path : L"\"" + path + L"\"";
}

}  // namespace

void ExpandEnvironment(const std::wstring& text, std::wstring& result) {
  result = text;
  wchar_t buffer[1024];
  // The return value includes the terminator. A result needing at most 1023 characters fits;
  // anything larger is retried in a buffer sized from `n`. The retry is kept only when it still
  // fits that size; otherwise `result` keeps the unexpanded text.
  DWORD n = ExpandEnvironmentStringsW(text.c_str(), buffer, 1023);
  if (n == 0) return;
  if (n < 1024) {
    result = buffer;
    return;
  }
  std::vector<wchar_t> larger(n + 2);
  DWORD again = ExpandEnvironmentStringsW(text.c_str(), larger.data(), n + 1);
  if (again != 0 && again <= n) result = larger.data();
}

void ReplaceSystemRootPrefix(std::wstring& text) {
  if (StartsWithNoCase(text, 0, kSystemRootFolder)) text = WindowsFolder() + text.substr(kSystemRootFolderLength);
}

// Text made only of blanks becomes empty: find_first_not_of gives npos, and erase(0, npos) clears
// everything.
void TrimLeadingSpaces(std::wstring& text) { text.erase(0, text.find_first_not_of(L' ')); }

bool ResolveExecutablePath(const std::wstring& name, std::wstring& fullPath) {
  if (name.size() >= MAX_PATH) return false;
  const wchar_t* extension = PathFindExtensionW(name.c_str());
  // PathFindExtensionW points at the terminating NUL when there is no extension. In that case the
  // suffixes are tried in order, and the first that resolves wins; for example, "notepad" becomes
  // notepad.exe found on the search path.
  if (extension && *extension) return ResolveOne(name, fullPath);
  for (const wchar_t* added : {L".exe", L".com", L".bat", L".cmd"})
    if (ResolveOne(name + added, fullPath)) return true;
  return false;
}

void CommandLineParts::ParseCommandLine(const wchar_t* commandLine) {
  // A null or over-long line leaves both fields untouched.
  if (!commandLine || wcslen(commandLine) > kMaxSplitCommandLine) return;
  std::wstring cmd = Prepared(commandLine);
  if (cmd.empty()) return;
  if (cmd[0] == L'"') {
    size_t close = cmd.find(L'"', 1);
    if (close != std::wstring::npos) {
      std::wstring token = cmd.substr(1, close - 1);
      // A quoted token that does not resolve is still kept as the program. A quote with no closing
      // partner is dropped, and the blank search below runs instead.
      if (!ResolveExecutablePath(token, executablePath)) executablePath = token;
      arguments = cmd.substr(close + 1);
      TrimLeadingSpaces(arguments);
      return;
    }
    cmd.erase(0, 1);
  }
  // Tries ever longer prefixes ending before a blank, the whole text last. For example, with
  // "C:\Program Files\App\app.exe -x", the prefix "C:\Program" fails, "C:\Program
  // Files\App\app.exe" resolves, and the arguments become "-x".
  for (size_t blank = cmd.find(L' ', 1);; blank = cmd.find(L' ', blank + 1)) {
    std::wstring candidate = blank == std::wstring::npos ? cmd : cmd.substr(0, blank);
    std::wstring resolved;
    if (ResolveExecutablePath(candidate, resolved)) {
      executablePath = resolved;
      arguments = blank == std::wstring::npos ? std::wstring() : cmd.substr(blank + 1);
      TrimLeadingSpaces(arguments);
      return;
    }
    if (blank == std::wstring::npos) break;
  }
  // Nothing resolved: the first blank splits the line.
  size_t blank = cmd.find(L' ');
  if (blank == std::wstring::npos) {
    executablePath = cmd;
    arguments.clear();
  } else {
    executablePath = cmd.substr(0, blank);
    arguments = cmd.substr(blank + 1);
    TrimLeadingSpaces(arguments);
  }
}

CommandLineParts SplitCommandLine(const wchar_t* commandLine, const wchar_t* imagePath) {
  CommandLineParts parts;
  if (!imagePath) return parts;
  // Without a usable command line, only the image path is reported, with empty arguments.
  if (!commandLine || wcslen(commandLine) > kMaxSplitCommandLine) {
    parts.executablePath = imagePath;
    return parts;
  }
  std::wstring cmd = Prepared(commandLine);
  std::wstring path;
  ExpandEnvironment(imagePath, path);
  parts.executablePath = path;
  // An image path that expands to nothing falls back to searching the raw command line.
  if (path.empty()) {
    parts.ParseCommandLine(commandLine);
    return parts;
  }
  // A leading quote in the raw line shifts the match by one character. A quote right after the
  // matched prefix is then removed from the arguments.
  const size_t quoted = commandLine[0] == L'"' ? 1 : 0;
  size_t slash = path.rfind(L'\\');
  std::wstring fileName = slash == std::wstring::npos ? path : path.substr(slash + 1);
  // Prefixes are tried longest first. For example, with image C:\Tools\app.exe and the line "app
  // -v", the full path and "app.exe" fail, "app" matches, and the arguments become "-v".
  std::vector<std::wstring> prefixes = {path, fileName};
  size_t dot = fileName.rfind(L'.');
  if (dot != std::wstring::npos) prefixes.push_back(fileName.substr(0, dot));
  bool matched = false;
  for (const auto& prefix : prefixes) {
    if (!StartsWithNoCase(cmd, quoted, prefix)) continue;
    parts.arguments = cmd.substr(quoted + prefix.size());
    if (quoted && !parts.arguments.empty() && parts.arguments[0] == L'"') parts.arguments.erase(0, 1);
    matched = true;
    break;
  }
  // No prefix matched: the whole prepared line counts as arguments.
  if (!matched) parts.arguments = cmd;
  TrimLeadingSpaces(parts.arguments);
  return parts;
}

bool AllProcessIds(std::vector<DWORD>& ids) {
  // The buffer grows until all of them fit.
  ids.assign(1024, 0);
  for (;;) {
    const DWORD bytes = static_cast<DWORD>(ids.size() * sizeof(DWORD));
    DWORD needed = 0;
    if (!K32EnumProcesses(ids.data(), bytes, &needed)) return false;
    // When `needed` equals the buffer size, the list may have been cut short, so the buffer
    // doubles and the call repeats. For example, 1024 slots (4096 bytes) and 300 processes give
    // needed 1200 and 300 ids.
    if (needed < bytes) {
      ids.resize(needed / sizeof(DWORD));
      return true;
    }
    ids.resize(ids.size() * 2);
  }
}

ProcessInfo::ProcessInfo(DWORD processId, uint32_t options) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, processId);
  // Processes that refuse full query rights may still allow the limited ones.
  if (!process) process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, processId);
  if (!process) {
    lastError = GetLastError();
    return;
  }
  this->processId = processId;
  FILETIME kernel, user;
  GetProcessTimes(process, &creationTime, &exitTime, &kernel, &user);
  // Without an image path the snapshot is invalid, and lastError is 0xFFFFFFFF rather than a
  // system code.
  if (!ReadNames(process)) {
    valid = false;
    lastError = 0xFFFFFFFF;
    CloseHandle(process);
    return;
  }
  valid = true;
  // The command line needs the PEB address, so either option reads the basic information.
  if (options & (kBasicInformation | kCommandLine)) {
    NtQueryInformationProcessFn query = NtQuery();
    ULONG returned = 0;
    // A failed query keeps `valid` true but records an error (ERROR_GEN_FAILURE when no last error
    // is set) and reads no command line.
    if (!query || query(process, ProcessBasicInformation, &basicInformation, sizeof basicInformation, &returned) != 0) {
      DWORD error = GetLastError();
      lastError = error ? error : ERROR_GEN_FAILURE;
      CloseHandle(process);
      return;
    }
    parentProcessId = static_cast<uint32_t>(basicInformation.InheritedFromUniqueProcessId);
    // The returned code is not stored; on a failed read, `arguments` and `commandLine` stay empty.
    if (options & kCommandLine) ReadCommandLine(process);
  }
  CloseHandle(process);
}

bool ProcessInfo::ReadNames(HANDLE process) {
  baseName = ReadWithRetries([&](wchar_t* b, DWORD n) { return K32GetModuleBaseNameW(process, nullptr, b, n); });
  imagePath = ReadWithRetries([&](wchar_t* b, DWORD n) { return K32GetModuleFileNameExW(process, nullptr, b, n); });
  RemoveBlanks(imagePath);
  FixSystemRootImagePath(imagePath);
  if (baseName.empty()) {
    if (imagePath.empty()) {
      wchar_t device[MAX_PATH + 1] = {};
      // This gives the device-form path, used only when the psapi readers gave nothing.
      if (K32GetProcessImageFileNameW(process, device, MAX_PATH + 1)) imagePath = device;
      RemoveBlanks(imagePath);
      FixSystemRootImagePath(imagePath);
    }
    baseName = PathFindFileNameW(imagePath.c_str());
    if (baseName.size() > MAX_PATH) baseName.resize(MAX_PATH);
    if (baseName.empty()) {
      // The first module of the snapshot is the executable, the last fallback for both names.
      HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetProcessId(process));
      if (snapshot != INVALID_HANDLE_VALUE) {
        MODULEENTRY32W module{};
        module.dwSize = sizeof module;
        if (Module32FirstW(snapshot, &module)) {
          baseName = module.szModule;
          imagePath = module.szExePath;
        }
        CloseHandle(snapshot);
      }
    }
  }
  // Success depends only on the image path; baseName may still be empty.
  return !imagePath.empty();
}

DWORD ProcessInfo::ReadCommandLine(HANDLE process) {
  // The 32-bit layouts: the parameters' address at offset 16 of the environment block,
  // the command line's counted string at offset 64 of the parameters.
  uint8_t peb[472] = {};
  uint8_t parameters[72] = {};
  SIZE_T read = 0;
  if (!ReadProcessMemory(process, basicInformation.PebBaseAddress, peb, sizeof peb, &read)) return GetLastError();
  uint32_t parametersAddress;
  std::memcpy(&parametersAddress, peb + 16, sizeof parametersAddress);
  if (!ReadProcessMemory(process, reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(parametersAddress)), parameters,
                         sizeof parameters, &read))
    return GetLastError();
  uint16_t length;
  uint32_t bufferAddress;
  // The counted string's Length is in bytes and is followed by its Buffer address. An odd byte
  // count loses its last byte in the division below.
  std::memcpy(&length, parameters + 64, sizeof length);
  std::memcpy(&bufferAddress, parameters + 68, sizeof bufferAddress);
  const size_t characters = length / sizeof(wchar_t);
  if (characters > kMaxSplitCommandLine) return ERROR_BUFFER_OVERFLOW;
  // The extra zero terminates the text for the wcslen in SplitCommandLine.
  std::vector<wchar_t> text(characters + 1, L'\0');
  if (characters && !ReadProcessMemory(process, reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(bufferAddress)),
                                       text.data(), characters * sizeof(wchar_t), &read))
    return GetLastError();
  CommandLineParts parts = SplitCommandLine(text.data(), imagePath.c_str());
  arguments = parts.arguments;
  // Three forms: arguments alone when no program is known, the program alone when there are no
  // arguments, or both joined by one blank.
  if (parts.executablePath.empty())
    commandLine = parts.arguments;
  else if (parts.arguments.empty())
    commandLine = CommandLineProgram(parts.executablePath);
  else
    commandLine = CommandLineProgram(parts.executablePath) + L" " + parts.arguments;
  return 0;
}
