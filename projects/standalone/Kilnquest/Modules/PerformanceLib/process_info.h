// What the service learns about a process of the interactive user: a snapshot of its
// names, times, parent and command line, and the splitting of a command line into the
// program and its arguments. Reentrant; any thread. Nothing here throws for a system
// failure: a snapshot records it in `valid` and `lastError`.
#pragma once
#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <string>
#include <vector>

// Command lines longer than this are not split.
inline constexpr size_t kMaxSplitCommandLine = 10240;

struct CommandLineParts {
  std::wstring executablePath;
  std::wstring arguments;

  // No image path known: the program is the quoted token, else the shortest prefix ending
  // before a blank that resolves to a program (the whole text last), else the first word.
  void ParseCommandLine(const wchar_t* commandLine);
};

// The command line split after the image path, its file name, or that name without its
// extension (whichever the command line starts with); the executable part is the image
// path. Both texts are NUL-terminated; a null image path gives an empty pair.
CommandLineParts SplitCommandLine(const wchar_t* commandLine, const wchar_t* imagePath);

// The full path of a program name (".exe", ".com", ".bat", ".cmd" tried when it has no
// extension): an absolute name must exist, a relative one is found on the search path.
bool ResolveExecutablePath(const std::wstring& name, std::wstring& fullPath);
// %VAR% expanded; the text unchanged when the expansion fails.
void ExpandEnvironment(const std::wstring& text, std::wstring& result);
// A leading "\SystemRoot\" becomes the Windows folder.
void ReplaceSystemRootPrefix(std::wstring& text);
// Drops leading blanks (U+0020 only).
void TrimLeadingSpaces(std::wstring& text);
// Every running process id; false when they cannot be listed.
bool AllProcessIds(std::vector<DWORD>& ids);

class ProcessInfo {
 public:
  // Option bits: the names and times (always read), the basic information (parent), and
  // the command line (which reads the basic information too).
  static constexpr uint32_t kNames = 1;
  static constexpr uint32_t kBasicInformation = 2;
  static constexpr uint32_t kCommandLine = 4;

  // Takes the snapshot at once; holds no handle afterwards.
  ProcessInfo(DWORD processId, uint32_t options);

  bool valid = false;      // the image path could be read
  uint32_t lastError = 0;  // 0, the failed step's code, or 0xFFFFFFFF when no name was read
  uint32_t processId = 0;
  uint32_t parentProcessId = 0;
  std::wstring baseName;   // the image's file name, at most MAX_PATH characters
  std::wstring imagePath;  // the full image path
  std::wstring arguments;
  // The program, a blank and the arguments; the program quoted when it holds a blank.
  std::wstring commandLine;
  FILETIME creationTime{};
  FILETIME exitTime{};
  PROCESS_BASIC_INFORMATION basicInformation{};

 private:
  bool ReadNames(HANDLE process);
  // 0, or the code of the failed read (ERROR_BUFFER_OVERFLOW for a too long line).
  DWORD ReadCommandLine(HANDLE process);
};
