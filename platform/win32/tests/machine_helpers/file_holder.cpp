// Opens a file of the machine and holds it until its standard input closes or says
// "unlock". Usage: kq_file_holder <windows path> <access r|w|rw> <share r|w|d letters or 0> [lock|delete]
// Prints "ready" once the file is open (and locked), "unlocked" after an unlock. "delete"
// opens it with FILE_FLAG_DELETE_ON_CLOSE; "exit" on its input ends the process with
// ExitProcess, the file still open.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::wstring path;
  for (const char* p = argv[1]; *p; ++p) path += static_cast<wchar_t>(*p);
  DWORD access = 0, share = 0;
  if (std::strchr(argv[2], 'r')) access |= GENERIC_READ;
  if (std::strchr(argv[2], 'w')) access |= GENERIC_WRITE;
  if (std::strchr(argv[3], 'r')) share |= FILE_SHARE_READ;
  if (std::strchr(argv[3], 'w')) share |= FILE_SHARE_WRITE;
  if (std::strchr(argv[3], 'd')) share |= FILE_SHARE_DELETE;
  const bool delete_on_close = argc > 4 && std::strcmp(argv[4], "delete") == 0;
  HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, OPEN_ALWAYS,
                         delete_on_close ? FILE_FLAG_DELETE_ON_CLOSE : 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::printf("error %u\n", GetLastError());
    return 1;
  }
  OVERLAPPED ov{};
  bool lock = argc > 4 && std::strcmp(argv[4], "lock") == 0;
  if (lock && !LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &ov)) {
    std::printf("error %u\n", GetLastError());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    if (std::strncmp(line, "exit", 4) == 0) ExitProcess(0);
    if (std::strncmp(line, "unlock", 6) == 0 && lock) {
      UnlockFileEx(h, 0, 1, 0, &ov);
      std::printf("unlocked\n");
      std::fflush(stdout);
    }
  }
  CloseHandle(h);
  return 0;
}
