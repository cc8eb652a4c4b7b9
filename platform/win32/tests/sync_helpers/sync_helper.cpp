// A second process for the cross-process synchronisation tests. Verbs:
//   hold-mutex <mutex> <ready> <release>  own the mutex, set ready, release it once
//                                         release is set, exit 0
//   exit-owning <mutex> <ready>           own the mutex, set ready, exit without
//                                         releasing it
//   create-event <name> <ready>           create a named event, set ready, wait forever
//   relay <wait> <set>                    wait for one named event, set another
// Exit status: 0 done, 2 bad usage, 3 a call failed.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring wide(const char* s) {
  std::wstring w;
  while (*s) w.push_back(static_cast<wchar_t>(*s++));
  return w;
}

HANDLE event(const char* name) { return CreateEventW(nullptr, TRUE, FALSE, wide(name).c_str()); }

int failed(const char* what) {
  std::fprintf(stderr, "kq_sync_helper: %s failed (%lu)\n", what, static_cast<unsigned long>(GetLastError()));
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string verb = argv[1];
  if (verb == "hold-mutex" && argc == 5) {
    HANDLE m = CreateMutexW(nullptr, FALSE, wide(argv[2]).c_str());
    HANDLE ready = event(argv[3]), release = event(argv[4]);
    if (!m || !ready || !release) return failed("create");
    if (WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) return failed("wait for the mutex");
    SetEvent(ready);
    if (WaitForSingleObject(release, INFINITE) != WAIT_OBJECT_0) return failed("wait for release");
    if (!ReleaseMutex(m)) return failed("ReleaseMutex");
    return 0;
  }
  if (verb == "exit-owning" && argc == 4) {
    HANDLE m = CreateMutexW(nullptr, FALSE, wide(argv[2]).c_str());
    HANDLE ready = event(argv[3]);
    if (!m || !ready) return failed("create");
    if (WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) return failed("wait for the mutex");
    SetEvent(ready);
    return 0;
  }
  if (verb == "create-event" && argc == 4) {
    HANDLE e = event(argv[2]), ready = event(argv[3]);
    if (!e || !ready) return failed("create");
    SetEvent(ready);
    Sleep(INFINITE);
  }
  if (verb == "relay" && argc == 4) {
    HANDLE in = event(argv[2]), out = event(argv[3]);
    if (!in || !out) return failed("create");
    if (WaitForSingleObject(in, INFINITE) != WAIT_OBJECT_0) return failed("wait");
    SetEvent(out);
    return 0;
  }
  return 2;
}
