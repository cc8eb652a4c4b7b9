// A child for the process-runner tests; what it does is its first argument:
//   flood <out bytes> <err bytes> <exit code>  writes all of its error output first, then
//        its output (byte i is i mod 251), then exits with the code
//   echo <exit code>   copies its input to its output, then exits with the code
//   wait               reads its input until it ends, then exits with 0
//   hold               writes "held" to its output, then waits as "wait" does, keeping
//                      its output open
//   write-first <out bytes> <in bytes>  writes its output (the pattern) before it reads
//        its input; exits with 0 when the input was the pattern of <in bytes>, else 1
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
  if (mode == "write-first" && argc == 4) {
    write_pattern(GetStdHandle(STD_OUTPUT_HANDLE), std::strtoull(argv[2], nullptr, 10));
    std::vector<char> got;
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) got.insert(got.end(), buf, buf + n);
    size_t want = std::strtoull(argv[3], nullptr, 10);
    if (got.size() != want) return 1;
    for (size_t i = 0; i < want; ++i)
      if (got[i] != static_cast<char>(i % 251)) return 1;
    return 0;
  }
  if (mode == "hold") {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "held", 4, &written, nullptr);
    mode = "wait";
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
