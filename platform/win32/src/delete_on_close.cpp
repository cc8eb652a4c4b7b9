#include "delete_on_close.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "kq/machine/delete_on_close.h"
#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "process.h"

namespace kq::win32 {

namespace {

// Windows closes a process's handles when it ends: an exit removes the files still open.
// Its own connection: the thread's may have gone with the thread's destructors.
void remove_own_on_exit() {
  std::string path;
  try {
    path = machine::db_path();
  } catch (const std::exception&) {
    return;  // no machine any more (a test's): nothing of it to remove
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  try {
    machine::Connection c(path);
    machine::Transaction t(c);
    const machine::ProcessInfo& self = machine::self_process();
    machine::remove_delete_on_close(c, self.pid, self.start);
    t.commit();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kq: delete-on-close files of process %d: %s\n", getpid(), e.what());
  }
}

}  // namespace

int64_t note_delete_on_close(const std::string& host, int fd) {
  static std::once_flag hooked;
  try {
    std::call_once(hooked, [] { add_exit_hook(&remove_own_on_exit); });
    return machine::record_delete_on_close(host, machine::mark_file(fd));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kq: delete-on-close record of %s: %s\n", host.c_str(), e.what());
    return 0;
  }
}

void closed_delete_on_close(int64_t id) {
  try {
    machine::forget_delete_on_close(id);
  } catch (const std::exception&) {
    // The process's end or the next start finds the file gone.
  }
}

}  // namespace kq::win32
