// Races other processes for file names of the machine. Waits for a line on its standard
// input, then, for each round r of <rounds>:
//   open <folder> <rounds> always|create  opens <folder>\f<r> with OPEN_ALWAYS or
//       CREATE_ALWAYS (sharing everything) and prints "<r> <last error>", or
//       "<r> failed <error>"
//   move <folder> <rounds> <tag>  writes <tag> to <folder>\<tag>-<r>, moves it to
//       <folder>\t<r> without replacing and prints "<r> moved" or "<r> failed <error>"
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  std::string mode = argv[1];
  std::wstring folder;
  for (const char* p = argv[2]; *p; ++p) folder += static_cast<wchar_t>(*p);
  int rounds = std::atoi(argv[3]);
  std::string arg = argv[4];
  std::wstring tag(arg.begin(), arg.end());
  char go[16];
  if (!std::fgets(go, sizeof go, stdin)) return 2;
  for (int r = 0; r < rounds; ++r) {
    std::wstring round = std::to_wstring(r);
    if (mode == "open") {
      std::wstring name = folder + L"\\f" + round;
      HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, arg == "always" ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      DWORD error = GetLastError();
      if (h == INVALID_HANDLE_VALUE) {
        std::printf("%d failed %u\n", r, error);
      } else {
        std::printf("%d %u\n", r, error);
        CloseHandle(h);
      }
    } else if (mode == "move") {
      std::wstring source = folder + L"\\" + tag + L"-" + round, target = folder + L"\\t" + round;
      HANDLE h = CreateFileW(source.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      DWORD n = 0;
      if (h == INVALID_HANDLE_VALUE || !WriteFile(h, arg.data(), static_cast<DWORD>(arg.size()), &n, nullptr)) return 3;
      CloseHandle(h);
      if (MoveFileExW(source.c_str(), target.c_str(), 0)) std::printf("%d moved\n", r);
      else std::printf("%d failed %u\n", r, GetLastError());
    } else {
      return 2;
    }
  }
  std::fflush(stdout);
  return 0;
}
