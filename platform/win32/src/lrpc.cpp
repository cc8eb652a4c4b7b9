// Local RPC of the stand-in: binding handles, the client's call, the server helpers and
// the debugger record of a process (kq_lrpc.h). Plain blocking sockets: a call is one
// connection, one frame out and one frame back.
#include "kq_lrpc.h"

#include <errno.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "futex.h"
#include "internal.h"
#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/machine/text.h"
#include "process_facts.h"

namespace kq::lrpc {

namespace {

constexpr uint32_t kFrameCap = 64 * 1024;

struct Binding {
  std::wstring endpoint;
};

std::string folder() { return kq::machine::root() + "/run/lrpc"; }

std::string ensure_folder() {
  const std::string path = folder();
  ::mkdir((kq::machine::root() + "/run").c_str(), 0700);
  ::mkdir(path.c_str(), 0700);
  ::chmod(path.c_str(), 0700);
  return path;
}

bool fill_address(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The machine's owner, or root, and a process of the machine.
bool admitted(int fd, uint32_t* pid) {
  ucred cred{};
  socklen_t length = sizeof cred;
  struct stat st {};
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
      ::stat(kq::machine::root().c_str(), &st) != 0 || (cred.uid != st.st_uid && cred.uid != 0))
    return false;
  try {
    if (!kq::machine::find_process(cred.pid)) return false;
  } catch (const std::exception&) {
    return false;
  }
  if (pid) *pid = static_cast<uint32_t>(cred.pid);
  return true;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Without a deadline (-1) the socket's own time-out holds; with one (CLOCK_MONOTONIC,
// ns) the bytes must all come before it.
bool read_all(int fd, char* data, size_t size, int64_t deadline = -1) {
  while (size) {
    if (deadline >= 0) {
      const int64_t left = deadline - kq::win32::futex::now_ns(CLOCK_MONOTONIC);
      pollfd waiting{fd, POLLIN, 0};
      const int ready = left > 0 ? ::poll(&waiting, 1, static_cast<int>((left + 999999) / 1000000)) : 0;
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
    }
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A connection to the endpoint whose server is admitted; -1 when nobody listens.
int connect_to(const std::wstring& endpoint) {
  // The server admits processes of the machine only.
  kq::machine::register_self();
  sockaddr_un address;
  if (!fill_address(socket_path(endpoint), address)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !admitted(fd, nullptr)) {
    ::close(fd);
    return -1;
  }
  // A debugger or server that stops answering must not hold the caller for ever.
  timeval timeout{120, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

template <class T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string debugger_key(uint32_t pid) {
  return "debugger." + std::to_string(pid) + "." + std::to_string(kq::machine::process_start_time(pid));
}

}  // namespace

std::string socket_path(const std::wstring& endpoint) { return folder() + "/" + kq::text::to_utf8(endpoint); }

int listen(const std::wstring& endpoint) {
  ensure_folder();
  const std::string path = socket_path(endpoint);
  sockaddr_un address;
  if (!fill_address(path, address)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // A socket that answers belongs to a live server.
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ::close(probe);
    errno = EADDRINUSE;
    return -1;
  }
  if (probe >= 0) ::close(probe);
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const mode_t old = ::umask(0177);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(old);
  if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int accept_peer(int listener, uint32_t* pid) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return -1;
    }
    if (admitted(fd, pid)) return fd;
    ::close(fd);
  }
}

bool read_frame(int fd, std::string& body, int deadline_ms) {
  int64_t deadline = -1;
  if (deadline_ms >= 0) deadline = kq::win32::futex::now_ns(CLOCK_MONOTONIC) + int64_t(deadline_ms) * 1000000;
  uint32_t length = 0;
  if (!read_all(fd, reinterpret_cast<char*>(&length), sizeof length, deadline) || length == 0 || length > kFrameCap)
    return false;
  body.resize(length);
  return read_all(fd, body.data(), length, deadline);
}

bool write_frame(int fd, const std::string& body) {
  if (body.empty() || body.size() > kFrameCap) return false;
  std::string frame;
  put<uint32_t>(frame, static_cast<uint32_t>(body.size()));
  frame += body;
  return write_all(fd, frame.data(), frame.size());
}

void set_debugger(uint32_t pid, uint32_t debugger_pid, const std::wstring& endpoint) {
  kq::machine::set_meta(kq::machine::db(), debugger_key(pid),
                        std::to_string(debugger_pid) + " " + kq::text::to_utf8(endpoint));
}

void clear_debugger(uint32_t pid) { kq::machine::set_meta(kq::machine::db(), debugger_key(pid), ""); }

namespace {

struct Debugger {
  uint32_t pid;
  std::wstring endpoint;
};

// The process's own debugger as the fault path reaches it: its pid, the machine owner's
// uid and its socket, in static storage. It is read anew from the machine whenever the
// process reads its record (CheckRemoteDebuggerPresent, each report outside a fault) and
// after each local RPC call it makes: the record changes when the process registers with
// a debugger and when it leaves.
struct Target {
  uint32_t pid = 0;  // 0: none
  uint32_t owner_uid = 0;
  char path[sizeof(sockaddr_un::sun_path)] = {};
};

std::atomic<uint32_t> g_target_seq{0};  // odd while it is written
Target g_target;
std::mutex g_target_write;

void publish(const Target& target) {
  std::lock_guard lock(g_target_write);
  g_target_seq.fetch_add(1, std::memory_order_acq_rel);
  std::atomic_thread_fence(std::memory_order_release);
  std::memcpy(static_cast<void*>(&g_target), &target, sizeof target);
  g_target_seq.fetch_add(1, std::memory_order_release);
}

// A consistent copy; false when a write on this very thread was cut short by the fault.
bool cached_target(Target& out) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const uint32_t seq = g_target_seq.load(std::memory_order_acquire);
    if (seq & 1) continue;
    std::memcpy(static_cast<void*>(&out), static_cast<const void*>(&g_target), sizeof out);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (g_target_seq.load(std::memory_order_relaxed) == seq) return true;
  }
  return false;
}

Target target_of(const std::optional<Debugger>& debugger) {
  Target target;
  if (!debugger) return target;
  const std::string path = socket_path(debugger->endpoint);
  struct stat st {};
  if (path.size() >= sizeof target.path || ::stat(kq::machine::root().c_str(), &st) != 0) return target;
  target.pid = debugger->pid;
  target.owner_uid = st.st_uid;
  std::memcpy(target.path, path.c_str(), path.size() + 1);
  return target;
}

std::optional<Debugger> debugger_record(uint32_t pid) {
  std::optional<Debugger> debugger;
  if (!kq::machine::existing_root().empty()) {
    const std::string value = kq::machine::meta(debugger_key(pid));
    const size_t space = value.find(' ');
    const int64_t debugger_pid = std::strtoll(value.c_str(), nullptr, 10);
    if (space != std::string::npos && kq::machine::find_process(debugger_pid))
      debugger = Debugger{static_cast<uint32_t>(debugger_pid), kq::text::from_utf8(value.substr(space + 1))};
  }
  if (pid == GetCurrentProcessId()) publish(target_of(debugger));
  return debugger;
}

// The frame body of an exception (kq_lrpc.h) into `out`; its size.
size_t exception_frame(char* out, DWORD tid, const EXCEPTION_RECORD& record, const CONTEXT* context,
                       bool first_chance) {
  size_t at = 0;
  auto put = [&](const auto& value) {
    std::memcpy(out + at, &value, sizeof value);
    at += sizeof value;
  };
  put(kException);
  put(static_cast<uint32_t>(tid));
  put(static_cast<uint32_t>(record.ExceptionCode));
  put(static_cast<uint32_t>(record.ExceptionFlags));
  const uint32_t count = std::min<uint32_t>(record.NumberParameters, EXCEPTION_MAXIMUM_PARAMETERS);
  put(count);
  for (DWORD i = 0; i < count; ++i) put(static_cast<uint64_t>(record.ExceptionInformation[i]));
  put(static_cast<uint32_t>(first_chance ? 1 : 2));
  put(reinterpret_cast<uint64_t>(record.ExceptionAddress));
  put(static_cast<uint32_t>(context ? sizeof(CONTEXT) : 0));
  if (context) put(*context);
  return at;
}

// One exception frame to the debugger and its reply, by the deadline; async-signal-safe:
// no allocation, no lock, no database (the peer must be the debugger the record names).
DebuggerAnswer exchange(const Target& target, DWORD tid, const EXCEPTION_RECORD& record, const CONTEXT* context,
                        bool first_chance, int64_t deadline_ns) {
  DebuggerAnswer answer;
  if (!target.pid) return answer;
  // The debugger reads this process while it is stopped here, also where the host lets
  // a process read only its descendants (no effect where it has no such rule).
  prctl(PR_SET_PTRACER, static_cast<unsigned long>(target.pid), 0, 0, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, target.path, sizeof address.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid == static_cast<pid_t>(target.pid) &&
      (peer.uid == target.owner_uid || peer.uid == 0)) {
    char frame[sizeof(uint32_t) + 64 + EXCEPTION_MAXIMUM_PARAMETERS * 8 + sizeof(CONTEXT)];
    const auto size = static_cast<uint32_t>(exception_frame(frame + sizeof(uint32_t), tid, record, context, first_chance));
    std::memcpy(frame, &size, sizeof size);
    uint32_t reply_size = 0;
    char reply[8] = {};
    if (write_all(fd, frame, sizeof size + size) &&
        read_all(fd, reinterpret_cast<char*>(&reply_size), sizeof reply_size, deadline_ns) && reply_size >= 5 &&
        read_all(fd, reply, std::min<uint32_t>(reply_size, sizeof reply), deadline_ns) &&
        reply[0] == static_cast<char>(kReply)) {
      answer.answered = true;
      int32_t status = 0;
      std::memcpy(&status, reply + 1, sizeof status);
      answer.status = status;
    }
  }
  ::close(fd);
  return answer;
}

constexpr int64_t kDebuggerWaitNs = 120'000'000'000;

}  // namespace

std::optional<std::wstring> debugger_of(uint32_t pid) {
  auto debugger = debugger_record(pid);
  if (!debugger) return std::nullopt;
  return debugger->endpoint;
}

void refresh_debugger() {
  try {
    debugger_record(GetCurrentProcessId());
  } catch (const std::exception&) {
  }
}

DebuggerAnswer report_to_debugger(const EXCEPTION_POINTERS& pointers, bool first_chance) {
  std::optional<Debugger> debugger;
  try {
    debugger = debugger_record(GetCurrentProcessId());
  } catch (const std::exception&) {
    return {};
  }
  if (!debugger) return {};
  // The debugger admits processes of the machine only.
  kq::machine::register_self();
  const DebuggerAnswer answer =
      exchange(target_of(debugger), GetCurrentThreadId(), *pointers.ExceptionRecord, pointers.ContextRecord,
               first_chance, kq::win32::futex::now_ns(CLOCK_MONOTONIC) + kDebuggerWaitNs);
  // The debugger may have let the process go meanwhile.
  refresh_debugger();
  return answer;
}

DebuggerAnswer report_in_fault(DWORD tid, const EXCEPTION_RECORD& record, const CONTEXT* context, bool first_chance,
                               int64_t deadline_ns) {
  Target target;
  if (!cached_target(target)) return {};
  const int64_t wait = kq::win32::futex::now_ns(CLOCK_MONOTONIC) + kDebuggerWaitNs;
  return exchange(target, tid, record, context, first_chance, std::min(deadline_ns, wait));
}

}  // namespace kq::lrpc

using kq::win32::fail;

extern "C" {

RPC_STATUS RPC_ENTRY RpcBindingFromStringBindingW(RPC_WSTR string_binding, RPC_BINDING_HANDLE* binding) {
  if (!binding) return RPC_S_INVALID_ARG;
  *binding = nullptr;
  if (!string_binding) return RPC_S_INVALID_STRING_BINDING;
  std::wstring text(string_binding);
  if (const size_t at = text.find(L'@'); at != std::wstring::npos && at < text.find(L':')) text.erase(0, at + 1);
  const size_t colon = text.find(L':');
  if (colon == std::wstring::npos) return RPC_S_INVALID_STRING_BINDING;
  if (text.compare(0, colon, L"ncalrpc") != 0) return RPC_S_PROTSEQ_NOT_SUPPORTED;
  const size_t open = text.find(L'[', colon);
  const size_t close = text.rfind(L']');
  if (open == std::wstring::npos || close == std::wstring::npos || close <= open + 1)
    return RPC_S_INVALID_STRING_BINDING;
  std::wstring endpoint = text.substr(open + 1, close - open - 1);
  // Options follow the endpoint after a comma.
  if (const size_t comma = endpoint.find(L','); comma != std::wstring::npos) endpoint.erase(comma);
  auto* made = new (std::nothrow) kq::lrpc::Binding{endpoint};
  if (!made) return RPC_S_OUT_OF_MEMORY;
  *binding = made;
  return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcBindingFree(RPC_BINDING_HANDLE* binding) {
  if (!binding || !*binding) return RPC_S_INVALID_BINDING;
  delete static_cast<kq::lrpc::Binding*>(*binding);
  *binding = nullptr;
  return RPC_S_OK;
}

RPC_STATUS WINAPI kq_lrpc_call(RPC_BINDING_HANDLE binding, const UUID* interface_id, USHORT major, USHORT minor,
                               ULONG procedure, const void* arguments, ULONG size, long* result) {
  if (!binding || !interface_id || !result) return RPC_S_INVALID_BINDING;
  const int fd = kq::lrpc::connect_to(static_cast<kq::lrpc::Binding*>(binding)->endpoint);
  if (fd < 0) return RPC_S_SERVER_UNAVAILABLE;
  std::string body(1, static_cast<char>(kq::lrpc::kCall));
  body.append(reinterpret_cast<const char*>(interface_id), sizeof(UUID));
  kq::lrpc::put<uint16_t>(body, major);
  kq::lrpc::put<uint16_t>(body, minor);
  kq::lrpc::put<uint32_t>(body, procedure);
  body.append(static_cast<const char*>(arguments), size);
  std::string reply;
  const bool answered = kq::lrpc::write_frame(fd, body) && kq::lrpc::read_frame(fd, reply) &&
                        reply.size() >= 5 && reply[0] == static_cast<char>(kq::lrpc::kReply);
  ::close(fd);
  // A call may have made this process a debugger's.
  kq::lrpc::refresh_debugger();
  if (!answered) return RPC_S_CALL_FAILED;
  int32_t status = 0;
  std::memcpy(&status, reply.data() + 1, sizeof status);
  *result = status;
  return RPC_S_OK;
}

BOOL WINAPI CheckRemoteDebuggerPresent(HANDLE process, PBOOL present) {
  if (!present) return fail(ERROR_INVALID_PARAMETER);
  kq::win32::ProcessFacts facts;
  if (!kq::win32::process_facts(process, &facts)) return FALSE;
  try {
    *present = kq::lrpc::debugger_of(static_cast<uint32_t>(facts.pid)).has_value();
  } catch (const std::exception&) {
    *present = FALSE;
  }
  return TRUE;
}

}  // extern "C"
