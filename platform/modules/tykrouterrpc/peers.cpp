// Who is at the other end of a connection: the kernel's credentials for the socket, and
// the machine's record of the process (looked up off the I/O threads).
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/machine/text.h"
#include "transport_internal.h"
#include "tyk/sdk/worker_pool.h"

namespace rpcx {
namespace detail {

machine_facts current_machine() {
  machine_facts facts;
  facts.root = machine_root();
  struct stat st {};
  // When the root cannot be stat'ed, the owner falls back to this process's own uid rather than
  // failing.
  facts.owner = ::stat(facts.root.c_str(), &st) == 0 ? st.st_uid : ::getuid();
  return facts;
}

// Asks the kernel (SO_PEERCRED) who holds the other end of the Unix socket, and admits only the
// machine's owner or root (uid 0). On refusal it returns empty and leaves the reason in why.
std::optional<pid_t> admitted_pid(int fd, uid_t owner, std::string& why) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    why = std::string("no peer credentials: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (cred.uid != owner && cred.uid != 0) {
    why = "peer " + std::to_string(cred.pid) + " runs as uid " + std::to_string(cred.uid) +
          ", not as the machine's owner";
    return std::nullopt;
  }
  return cred.pid;
}

// A throwing process lookup and an unknown pid both return empty with why set, so the caller can
// refuse either case the same way.
std::optional<peer_identity> look_up(pid_t pid, std::string& why) {
  std::optional<kq::machine::ProcessInfo> process;
  try {
    process = kq::machine::find_process(pid);
  } catch (const std::exception& e) {
    why = std::string("the machine cannot be read: ") + e.what();
    return std::nullopt;
  }
  if (!process) {
    why = "peer " + std::to_string(pid) + " is not a process of this machine";
    return std::nullopt;
  }
  peer_identity peer;
  peer.pid = process->pid;
  peer.session = process->session;
  peer.user_sid = kq::text::to_utf8(process->user_sid);
  peer.elevated = process->elevated;
  return peer;
}

tyk::sdk::worker_pool& lookups() {
  // The pool is never deleted, so it stays usable during static destruction.
  static auto* pool = new tyk::sdk::worker_pool("tykrouterrpc peers", 4, 1);
  return *pool;
}

}  // namespace detail

std::string machine_root() {
  std::error_code error;
  // weakly_canonical resolves only the part of the path that exists. On error, the unresolved root
  // is returned as it is.
  std::filesystem::path root = std::filesystem::weakly_canonical(kq::machine::root(), error);
  return error ? kq::machine::root() : root.string();
}

}  // namespace rpcx
