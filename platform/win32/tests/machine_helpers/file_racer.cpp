// Races other processes for file names of the machine, one round per line "go" on its
// standard input (so that every racer starts a round at the same moment). Prints "ready"
// once it is set for the first round, then one line per round r:
//   open <folder> always|create  opens <folder>\f<r> with OPEN_ALWAYS or CREATE_ALWAYS
//       (sharing everything): "<last error>", or "failed <error>"
//   move <folder> <tag>  moves <folder>\<tag>-<r> (written with <tag> before the round)
//       to <folder>\t<r> without replacing: "moved", or "failed <error>"
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::wstring wide(const char* s) { return std::wstring(s, s + std::strlen(s)); }

bool write_file(const std::wstring& path, const std::string& text) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD n = 0;
  bool ok = h != INVALID_HANDLE_VALUE && WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::string mode = argv[1], arg = argv[3];
  const std::wstring folder = wide(argv[2]), tag = wide(argv[3]);
  auto source = [&](int r) { return folder + L"\\" + tag + L"-" + std::to_wstring(r); };
  // Set up before the first round: the machine opened, the first source written.
  if (!write_file(folder + L"\\ready-" + tag + L"-" + std::to_wstring(GetCurrentProcessId()), "")) return 3;
  if (mode == "move" && !write_file(source(0), arg)) return 3;
  std::printf("ready\n");
  std::fflush(stdout);
  char line[16];
  for (int r = 0; std::fgets(line, sizeof line, stdin); ++r) {
    if (mode == "open") {
      std::wstring name = folder + L"\\f" + std::to_wstring(r);
      HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, arg == "always" ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      DWORD error = GetLastError();
      if (h == INVALID_HANDLE_VALUE) std::printf("failed %u\n", error);
      else std::printf("%u\n", error);
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    } else if (mode == "move") {
      std::wstring target = folder + L"\\t" + std::to_wstring(r);
      if (MoveFileExW(source(r).c_str(), target.c_str(), 0)) std::printf("moved\n");
      else std::printf("failed %u\n", GetLastError());
      std::fflush(stdout);
      if (!write_file(source(r + 1), arg)) return 3;
      continue;
    } else {
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
