// The maker's external dumper as far as the crash guard drives it. Two modes:
//
//   zeDump.exe --serve [--endpoint <name>] [--status <n>]
//       serves the dumper's RPC interface on the endpoint (default "[zentuZeDumper32]"):
//       a registration (procedure 0) is answered with <n> (default 0; 183 for a process
//       registered already) and, when it registers, makes this program the process's
//       debugger, which from then on is shown each exception the process raises; the
//       exception 0x60AA0003 ends the registration.
//   zeDump.exe --pid <pid> --exception_ptr <p> --thread_id <id> --dump_level <0|1>
//              --handle_data <0|1> --dump_file "<path>" --comment "<text>"
//       writes one minidump of the live process with the comment and exits 0 (the
//       exception pointers lie in the other process and stay out of the dump).
//
// Both files live in the program's folder:
//   zeDump.log   one line per event, UTF-8: "register <pid> <folder> first_chance=<b>
//                full_memory=<b>", "exception <pid> 0x<code>", "unregister <pid>",
//                "dump <command line>"
//   zeDump.ini   "key=value" lines for the dump mode, both optional: exit_code=<n> (exit
//                with n, writing nothing), hang=1 (never finish)
#include <windows.h>
#include <dbghelp.h>
#include <kq_lrpc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "kq/machine/text.h"

namespace {

constexpr DWORD kUnregisterCode = 0x60AA0003;
const UUID kInterface = {0x15da0ced, 0x3e2d, 0x4f59, {0x8e, 0xac, 0xc7, 0xa3, 0xdd, 0x59, 0xc2, 0x96}};

std::wstring g_folder;

void record(const std::string& line) {
  const std::wstring path = g_folder + L"\\zeDump.log";
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  const std::string text = line + "\n";
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
}

std::map<std::string, long> control() {
  std::map<std::string, long> values;
  const std::wstring path = g_folder + L"\\zeDump.ini";
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return values;
  std::string content;
  char buffer[1024];
  DWORD n = 0;
  while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) content.append(buffer, n);
  CloseHandle(h);
  size_t at = 0;
  while (at < content.size()) {
    const size_t end = content.find('\n', at);
    const std::string line = content.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? content.size() : end + 1;
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = std::strtol(line.c_str() + eq + 1, nullptr, 0);
  }
  return values;
}

template <class T>
bool take(const std::string& body, size_t& at, T& value) {
  if (at + sizeof value > body.size()) return false;
  std::memcpy(&value, body.data() + at, sizeof value);
  at += sizeof value;
  return true;
}

std::string reply(int32_t status) {
  std::string body(1, static_cast<char>(kq::lrpc::kReply));
  body.append(reinterpret_cast<const char*>(&status), sizeof status);
  return body;
}

// Procedure 0: the dump folder (UTF-16 units with their count) and four flags.
std::string registration(const std::string& body, size_t at, uint32_t pid, const std::wstring& endpoint,
                         int32_t status, std::set<uint32_t>& registered) {
  uint32_t units = 0;
  if (!take(body, at, units) || units == 0 || at + units * 2 + 4 > body.size()) return reply(RPC_S_CALL_FAILED);
  std::u16string folder(units - 1, u'\0');
  std::memcpy(folder.data(), body.data() + at, (units - 1) * 2);
  at += units * 2;
  const bool first_chance = body[at] != 0, full = body[at + 3] != 0;
  std::wstring wide;
  for (size_t i = 0; i < folder.size(); ++i) {
    const uint32_t unit = folder[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < folder.size())
      wide += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (folder[++i] - 0xDC00));
    else
      wide += static_cast<wchar_t>(unit);
  }
  record("register " + std::to_string(pid) + " " + kq::text::to_utf8(wide) +
         " first_chance=" + (first_chance ? "1" : "0") + " full_memory=" + (full ? "1" : "0"));
  if (status == 0 && registered.count(pid)) status = ERROR_ALREADY_EXISTS;
  if (status == 0 || status == ERROR_ALREADY_EXISTS) {
    registered.insert(pid);
    kq::lrpc::set_debugger(pid, GetCurrentProcessId(), endpoint);
  }
  return reply(status);
}

std::string exception(const std::string& body, uint32_t pid, std::set<uint32_t>& registered) {
  size_t at = 1;
  uint32_t thread = 0, code = 0;
  if (!take(body, at, thread) || !take(body, at, code)) return reply(RPC_S_CALL_FAILED);
  char text[64];
  std::snprintf(text, sizeof text, "exception %u 0x%08X", pid, code);
  record(text);
  if (code == kUnregisterCode) {
    registered.erase(pid);
    kq::lrpc::clear_debugger(pid);
    record("unregister " + std::to_string(pid));
  }
  return reply(0);
}

int serve(const std::wstring& endpoint, int32_t status) {
  const int listener = kq::lrpc::listen(endpoint);
  if (listener < 0) {
    std::fprintf(stderr, "zeDump: cannot listen on %s: %s\n", kq::text::to_utf8(endpoint).c_str(),
                 std::strerror(errno));
    return 1;
  }
  std::set<uint32_t> registered;
  for (;;) {
    uint32_t pid = 0;
    const int fd = kq::lrpc::accept_peer(listener, &pid);
    if (fd < 0) return 1;
    std::string body;
    if (kq::lrpc::read_frame(fd, body)) {
      std::string answer = reply(RPC_S_CALL_FAILED);
      size_t at = 1;
      UUID id{};
      uint16_t major = 0, minor = 0;
      uint32_t procedure = 0;
      if (body[0] == static_cast<char>(kq::lrpc::kException)) {
        answer = exception(body, pid, registered);
      } else if (body[0] == static_cast<char>(kq::lrpc::kCall) && take(body, at, id) && take(body, at, major) &&
                 take(body, at, minor) && take(body, at, procedure) &&
                 std::memcmp(&id, &kInterface, sizeof id) == 0 && major == 1 && minor == 0 && procedure == 0) {
        answer = registration(body, at, pid, endpoint, status, registered);
      }
      kq::lrpc::write_frame(fd, answer);
    }
    close(fd);
  }
}

int dump(int argc, wchar_t** argv) {
  std::map<std::wstring, std::wstring> options;
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  record("dump " + kq::text::to_utf8(GetCommandLineW()));
  const auto settings = control();
  if (settings.count("hang") && settings.at("hang"))
    for (;;) Sleep(INFINITE);
  if (settings.count("exit_code")) return static_cast<int>(settings.at("exit_code"));
  const DWORD pid = static_cast<DWORD>(std::wcstoul(options[L"--pid"].c_str(), nullptr, 10));
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!process) return static_cast<int>(GetLastError());
  HANDLE file = CreateFileW(options[L"--dump_file"].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    CloseHandle(process);
    return static_cast<int>(GetLastError());
  }
  DWORD type = MiniDumpWithUnloadedModules | MiniDumpWithThreadInfo;
  if (options[L"--dump_level"] == L"1") type |= MiniDumpWithFullMemory;
  if (options[L"--handle_data"] == L"1") type |= MiniDumpWithHandleData;
  std::wstring comment = options[L"--comment"];
  MINIDUMP_USER_STREAM stream{CommentStreamW, static_cast<ULONG>((comment.size() + 1) * sizeof(wchar_t)),
                              comment.data()};
  MINIDUMP_USER_STREAM_INFORMATION streams{1, &stream};
  const BOOL written =
      MiniDumpWriteDump(process, pid, file, static_cast<MINIDUMP_TYPE>(type), nullptr, &streams, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(file);
  CloseHandle(process);
  if (!written) {
    DeleteFileW(options[L"--dump_file"].c_str());
    return static_cast<int>(error ? error : 1);
  }
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  wchar_t image[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, image, MAX_PATH);
  g_folder = image;
  g_folder.erase(g_folder.find_last_of(L"\\/"));
  if (argc >= 2 && std::wstring(argv[1]) == L"--serve") {
    std::wstring endpoint = L"[zentuZeDumper32]";
    int32_t status = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
      if (std::wstring(argv[i]) == L"--endpoint") endpoint = argv[i + 1];
      if (std::wstring(argv[i]) == L"--status") status = static_cast<int32_t>(std::wcstol(argv[i + 1], nullptr, 10));
    }
    return serve(endpoint, status);
  }
  return dump(argc, argv);
}
