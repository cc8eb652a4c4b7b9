// A child for the process-runner tests; what it does is its first argument:
//   flood <out bytes> <err bytes> <exit code>  writes all of its error output first, then
//        its output (byte i is i mod 251), then exits with the code
//   echo <exit code>   copies its input to its output, then exits with the code
//   wait               reads its input until it ends, then exits with 0
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void write_pattern(HANDLE h, size_t n) {
  std::vector<char> buf(65536);
  size_t done = 0;
  while (done < n) {
    size_t chunk = std::min(buf.size(), n - done);
    for (size_t i = 0; i < chunk; ++i) buf[i] = static_cast<char>((done + i) % 251);
    DWORD written = 0;
    if (!WriteFile(h, buf.data(), static_cast<DWORD>(chunk), &written, nullptr)) ExitProcess(90);
    done += written;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "flood" && argc == 5) {
    write_pattern(GetStdHandle(STD_ERROR_HANDLE), std::strtoull(argv[3], nullptr, 10));
    write_pattern(GetStdHandle(STD_OUTPUT_HANDLE), std::strtoull(argv[2], nullptr, 10));
    return std::atoi(argv[4]);
  }
  if ((mode == "echo" && argc == 3) || mode == "wait") {
    char buf[4096];
    DWORD n = 0, written = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0)
      if (mode == "echo") WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), buf, n, &written, nullptr);
    return mode == "echo" ? std::atoi(argv[2]) : 0;
  }
  return 2;
}
