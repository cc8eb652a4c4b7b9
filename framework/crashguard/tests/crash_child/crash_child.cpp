// The program the unhandled-fault tests start: installs the crash guard with its filter
// and vectored handler and writes through a null pointer.
//   crash_child <dump folder> fault         one fault
//   crash_child <dump folder> fault-twice   another thread faults while the first dumps
#include <windows.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "crashguard/crash_guard_module.h"

namespace {

HANDLE g_second_seen = nullptr;
std::atomic<DWORD> g_second_thread{0};

// First in the chain: tells the dumping thread that the second fault was raised.
LONG CALLBACK watch_second(PEXCEPTION_POINTERS) {
  if (GetCurrentThreadId() == g_second_thread) SetEvent(g_second_seen);
  return EXCEPTION_CONTINUE_SEARCH;
}

DWORD WINAPI fault(LPVOID) {
  g_second_thread = GetCurrentThreadId();
  *static_cast<volatile int*>(nullptr) = 2;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::wstring folder(argv[1], argv[1] + std::strlen(argv[1]));
  CreateDirectoryW(folder.c_str(), nullptr);
  const auto& guard = tyk::crashguard::g_crashGuardModule;
  if (guard->Install(folder, tyk::crashguard::kInstallFilter | tyk::crashguard::kInstallVectored, 3) !=
      tyk::crashguard::kInstalledInternal)
    return 3;
  std::unique_ptr<tyk::crashguard::CrashGuardCallback> callback;
  if (std::strcmp(argv[2], "fault-twice") == 0) {
    g_second_seen = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    AddVectoredExceptionHandler(1, watch_second);
    callback = guard->AddCallback([] {
      CloseHandle(CreateThread(nullptr, 0, fault, nullptr, 0, nullptr));
      WaitForSingleObject(g_second_seen, 30000);
    });
  }
  *static_cast<volatile int*>(nullptr) = 1;
  return 0;
}
