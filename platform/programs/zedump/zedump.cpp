// The maker's external dumper as far as the crash guard drives it. Two modes:
//
//   zeDump.exe --serve [--endpoint <name>] [--status <n>]
//       serves the dumper's RPC interface on the endpoint (default "[zentuZeDumper32]"):
//       a registration (procedure 0) is answered with <n> (default 0; 183 for a process
//       registered already) and, when it registers, makes this program the process's
//       debugger, which from then on is shown each exception the process raises. A
//       self-dump request (0x60AA0004 to 0x60AA0007) and every unhandled exception (the
//       second chance) of a registered process are written as a dump into the folder it
//       registered with; the exception 0x60AA0003 ends the registration. Each connection
//       is served on its own thread and must send its frame within 2 seconds.
//   zeDump.exe --pid <pid> --exception_ptr <p> --thread_id <id> --dump_level <0|1>
//              --handle_data <0|1> --dump_file "<path>" --comment "<text>"
//       writes one minidump of the live process, with the exception the pointers in that
//       process name, and the comment; exits 0 when written.
//
// Both files live in the program's folder:
//   zeDump.log   one line per event, UTF-8: "register <pid> <folder> first_chance=<b>
//                full_memory=<b>", "exception <pid> 0x<code>", "unhandled <pid> 0x<code>",
//                "wrote <pid> <dump file>", "unregister <pid>", "dump <command line>"
//   zeDump.ini   "key=value" lines for the dump mode, both optional: exit_code=<n> (exit
//                with n, writing nothing), hang=1 (never finish)
#include <windows.h>
#include <dbghelp.h>
#include <kq_lrpc.h>
#include <sddl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "kq/machine/text.h"

namespace {

constexpr DWORD kUnregisterCode = 0x60AA0003;
constexpr DWORD kSelfDumpCode = 0x60AA0004;
constexpr DWORD kSelfDumpFullCode = 0x60AA0005;
constexpr DWORD kReportCode = 0x60AA0006;
constexpr DWORD kReportFullCode = 0x60AA0007;
const UUID kInterface = {0x15da0ced, 0x3e2d, 0x4f59, {0x8e, 0xac, 0xc7, 0xa3, 0xdd, 0x59, 0xc2, 0x96}};
// A peer has this long to send its frame once connected.
constexpr int kReadDeadlineMs = 2000;
// Connections served at once; further peers wait to be accepted.
constexpr int kMaxConnections = 32;
// The most of a self-dump request's message that is read.
constexpr size_t kMessageLimit = 260;
// Dumps hold process memory: LocalSystem and Administrators only.
constexpr wchar_t kDumpDescriptor[] = L"D:P(A;CIOI;FA;;;SY)(A;CIOI;FA;;;BA)";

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

std::string hex(DWORD code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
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

// The descriptor dumps and their folders are made with (owner-only on the host).
class DumpSecurity {
 public:
  DumpSecurity() {
    ConvertStringSecurityDescriptorToSecurityDescriptorW(kDumpDescriptor, SDDL_REVISION_1, &descriptor_, nullptr);
    attributes_ = {sizeof attributes_, descriptor_, FALSE};
  }
  ~DumpSecurity() {
    if (descriptor_) LocalFree(descriptor_);
  }
  DumpSecurity(const DumpSecurity&) = delete;
  DumpSecurity& operator=(const DumpSecurity&) = delete;
  SECURITY_ATTRIBUTES* get() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// One dump of the process into `path` with the comment; 0, or why it was not written.
DWORD write_dump(DWORD pid, const std::wstring& path, bool full, bool handle_data,
                 PMINIDUMP_EXCEPTION_INFORMATION exception, const std::wstring& comment) {
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (!process) return GetLastError();
  DumpSecurity security;
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, security.get(), CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    CloseHandle(process);
    return error;
  }
  DWORD type = MiniDumpWithUnloadedModules | MiniDumpWithThreadInfo;
  if (full) type |= MiniDumpWithFullMemory | MiniDumpWithFullMemoryInfo;
  if (handle_data) type |= MiniDumpWithHandleData;
  std::wstring text = comment;
  MINIDUMP_USER_STREAM stream{CommentStreamW, static_cast<ULONG>((text.size() + 1) * sizeof(wchar_t)), text.data()};
  MINIDUMP_USER_STREAM_INFORMATION streams{1, &stream};
  const BOOL written = MiniDumpWriteDump(process, pid, file, static_cast<MINIDUMP_TYPE>(type), exception, &streams, nullptr);
  const DWORD error = written ? 0 : GetLastError();
  CloseHandle(file);
  CloseHandle(process);
  if (!written) {
    DeleteFileW(path.c_str());
    return error ? error : ERROR_GEN_FAILURE;
  }
  return 0;
}

// --- Serving --------------------------------------------------------------------------

template <class T>
bool take(const std::string& body, size_t& at, T& value) {
  if (at > body.size() || body.size() - at < sizeof value) return false;
  std::memcpy(&value, body.data() + at, sizeof value);
  at += sizeof value;
  return true;
}

std::string reply(int32_t status) {
  std::string body(1, static_cast<char>(kq::lrpc::kReply));
  body.append(reinterpret_cast<const char*>(&status), sizeof status);
  return body;
}

struct Registration {
  std::wstring folder;
  bool first_chance = false;
  bool full_memory = false;
};

class Server {
 public:
  Server(std::wstring endpoint, int32_t status) : endpoint_(std::move(endpoint)), status_(status) {}

  int run() {
    const int listener = kq::lrpc::listen(endpoint_);
    if (listener < 0) {
      std::fprintf(stderr, "zeDump: cannot listen on %s: %s\n", kq::text::to_utf8(endpoint_).c_str(),
                   std::strerror(errno));
      return 1;
    }
    for (;;) {
      {
        std::unique_lock lock(mu_);
        slot_free_.wait(lock, [&] { return connections_ < kMaxConnections; });
        ++connections_;
      }
      uint32_t pid = 0;
      const int fd = kq::lrpc::accept_peer(listener, &pid);
      if (fd < 0) return 1;
      // A peer that sends nothing holds only its own thread, until its deadline.
      std::thread([this, fd, pid] {
        serve(fd, pid);
        close(fd);
        std::lock_guard lock(mu_);
        --connections_;
        slot_free_.notify_one();
      }).detach();
    }
  }

 private:
  void serve(int fd, uint32_t pid) {
    std::string body;
    if (!kq::lrpc::read_frame(fd, body, kReadDeadlineMs)) return;
    std::string answer = reply(RPC_S_CALL_FAILED);
    size_t at = 1;
    UUID id{};
    uint16_t major = 0, minor = 0;
    uint32_t procedure = 0;
    if (body[0] == static_cast<char>(kq::lrpc::kException)) {
      answer = exception(body, pid);
    } else if (body[0] == static_cast<char>(kq::lrpc::kCall) && take(body, at, id) && take(body, at, major) &&
               take(body, at, minor) && take(body, at, procedure) && std::memcmp(&id, &kInterface, sizeof id) == 0 &&
               major == 1 && minor == 0 && procedure == 0) {
      answer = registration(body, at, pid);
    }
    kq::lrpc::write_frame(fd, answer);
  }

  // Procedure 0: the dump folder (UTF-16 units with their count, the terminator
  // included) and four flags.
  std::string registration(const std::string& body, size_t at, uint32_t pid) {
    uint32_t units = 0;
    if (!take(body, at, units) || units == 0) return reply(RPC_S_CALL_FAILED);
    // The count is the peer's word: it is held against what the frame really holds.
    const uint64_t bytes = uint64_t{units} * 2;
    if (bytes > body.size() - at || body.size() - at - bytes < 4) return reply(RPC_S_CALL_FAILED);
    std::u16string folder(units - 1, u'\0');
    std::memcpy(folder.data(), body.data() + at, folder.size() * 2);
    at += bytes;
    Registration entry;
    entry.first_chance = body[at] != 0;
    entry.full_memory = body[at + 3] != 0;
    for (size_t i = 0; i < folder.size(); ++i) {
      const uint32_t unit = folder[i];
      if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < folder.size())
        entry.folder += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (folder[++i] - 0xDC00));
      else
        entry.folder += static_cast<wchar_t>(unit);
    }
    record("register " + std::to_string(pid) + " " + kq::text::to_utf8(entry.folder) +
           " first_chance=" + (entry.first_chance ? "1" : "0") + " full_memory=" + (entry.full_memory ? "1" : "0"));
    int32_t status = status_;
    std::lock_guard lock(mu_);
    if (status == 0 && registered_.count(pid)) status = ERROR_ALREADY_EXISTS;
    if (status == 0 || status == ERROR_ALREADY_EXISTS) {
      registered_[pid] = entry;
      kq::lrpc::set_debugger(pid, GetCurrentProcessId(), endpoint_);
    }
    return reply(status);
  }

  // What a debugged process shows: the record, which chance, and the thread's context.
  std::string exception(const std::string& body, uint32_t pid) {
    size_t at = 1;
    uint32_t thread = 0, count = 0, chance = 1, context_size = 0;
    uint64_t address = 0;
    EXCEPTION_RECORD rec{};
    CONTEXT context{};
    if (!take(body, at, thread) || !take(body, at, rec.ExceptionCode) || !take(body, at, rec.ExceptionFlags) ||
        !take(body, at, count) || count > EXCEPTION_MAXIMUM_PARAMETERS)
      return reply(RPC_S_CALL_FAILED);
    rec.NumberParameters = count;
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t parameter = 0;
      if (!take(body, at, parameter)) return reply(RPC_S_CALL_FAILED);
      rec.ExceptionInformation[i] = parameter;
    }
    // What a process of an older frame leaves out: a first chance without context.
    if (take(body, at, chance) && take(body, at, address) && take(body, at, context_size) &&
        context_size == sizeof context && body.size() - at >= sizeof context)
      std::memcpy(&context, body.data() + at, sizeof context);
    else
      context_size = 0;
    rec.ExceptionAddress = reinterpret_cast<PVOID>(address);
    const DWORD code = rec.ExceptionCode;
    record((chance == 2 ? "unhandled " : "exception ") + std::to_string(pid) + " " + hex(code));
    Registration entry;
    {
      std::lock_guard lock(mu_);
      auto found = registered_.find(pid);
      if (code == kUnregisterCode) {
        if (found != registered_.end()) registered_.erase(found);
        kq::lrpc::clear_debugger(pid);
        record("unregister " + std::to_string(pid));
        return reply(0);
      }
      if (found == registered_.end()) return reply(chance == 2 ? ERROR_NOT_FOUND : 0);
      entry = found->second;
    }
    const bool self_dump = code >= kSelfDumpCode && code <= kReportFullCode;
    if (chance != 2 && !self_dump) return reply(0);
    std::wstring comment = L"Cause: zeDump";
    bool full = entry.full_memory;
    EXCEPTION_POINTERS pointers{&rec, context_size ? &context : nullptr};
    MINIDUMP_EXCEPTION_INFORMATION info{thread, &pointers, FALSE};
    if (chance == 2) {
      comment += L" - Cause: Unhandled exception " + kq::text::from_utf8(hex(code));
    } else if (code == kSelfDumpCode || code == kSelfDumpFullCode) {
      full = full || code == kSelfDumpFullCode;
      comment += message(pid, rec);
    } else {
      // The exception pointers to report lie in the process.
      full = full || code == kReportFullCode;
      if (count >= 1 && rec.ExceptionInformation[0])
        info = {thread, reinterpret_cast<PEXCEPTION_POINTERS>(rec.ExceptionInformation[0]), TRUE};
    }
    const std::wstring path = dump_path(entry.folder, chance == 2 ? L"unhandled" : L"manual");
    const DWORD written = write_dump(pid, path, full, true, &info, comment);
    if (written == 0) record("wrote " + std::to_string(pid) + " " + kq::text::to_utf8(path));
    return reply(static_cast<int32_t>(written));
  }

  // " - Cause: <message>" of a self-dump request: its length and address in the process.
  static std::wstring message(DWORD pid, const EXCEPTION_RECORD& rec) {
    if (rec.NumberParameters < 2 || !rec.ExceptionInformation[0] || !rec.ExceptionInformation[1]) return {};
    HANDLE process = OpenProcess(PROCESS_VM_READ, FALSE, pid);
    if (!process) return {};
    char text[kMessageLimit];
    SIZE_T read = 0;
    ReadProcessMemory(process, reinterpret_cast<LPCVOID>(rec.ExceptionInformation[1]), text,
                      std::min<SIZE_T>(rec.ExceptionInformation[0], sizeof text), &read);
    CloseHandle(process);
    return read ? L" - Cause: " + kq::text::from_utf8(std::string(text, read)) : std::wstring();
  }

  static std::wstring dump_path(const std::wstring& folder, const wchar_t* kind) {
    DumpSecurity security;
    CreateDirectoryW(folder.c_str(), security.get());
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    wchar_t name[64];
    swprintf(name, 64, L"unp%u%ux-%ls.mdmp", static_cast<unsigned>(now.dwHighDateTime),
             static_cast<unsigned>(now.dwLowDateTime), kind);
    return folder + L"\\" + name;
  }

  const std::wstring endpoint_;
  const int32_t status_;
  std::mutex mu_;
  std::condition_variable slot_free_;
  int connections_ = 0;
  std::map<uint32_t, Registration> registered_;
};

// --- One dump -------------------------------------------------------------------------

int dump(int argc, wchar_t** argv) {
  std::map<std::wstring, std::wstring> options;
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  record("dump " + kq::text::to_utf8(GetCommandLineW()));
  const auto settings = control();
  if (settings.count("hang") && settings.at("hang"))
    for (;;) Sleep(INFINITE);
  if (settings.count("exit_code")) return static_cast<int>(settings.at("exit_code"));
  const DWORD pid = static_cast<DWORD>(std::wcstoul(options[L"--pid"].c_str(), nullptr, 10));
  const DWORD thread = static_cast<DWORD>(std::wcstoul(options[L"--thread_id"].c_str(), nullptr, 10));
  // The pointers as the guard printed them: hexadecimal, with or without "0x".
  const auto pointers =
      reinterpret_cast<PEXCEPTION_POINTERS>(std::wcstoull(options[L"--exception_ptr"].c_str(), nullptr, 16));
  MINIDUMP_EXCEPTION_INFORMATION exception{thread, pointers, TRUE};
  const DWORD error = write_dump(pid, options[L"--dump_file"], options[L"--dump_level"] == L"1",
                                 options[L"--handle_data"] == L"1", pointers ? &exception : nullptr,
                                 options[L"--comment"]);
  return static_cast<int>(error);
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
    return Server(endpoint, status).run();
  }
  return dump(argc, argv);
}
