// The COM scope, and shell execution through the user's desktop.
#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <thread>

#include "exceptions/structured_exceptions.h"
#include "kq/testing/machine_test.h"
#include "utils/co_initializer.h"
#include "utils/shell_exec.h"

namespace {

using tyk::wrappers::co_initializer;

// The apartment of the calling thread, as a further initialisation reports it.
HRESULT probe(DWORD model) {
  HRESULT hr = CoInitializeEx(nullptr, model);
  if (SUCCEEDED(hr)) CoUninitialize();
  return hr;
}

std::atomic<DWORD> g_raised{0};
LONG CALLBACK record(PEXCEPTION_POINTERS p) {
  g_raised = p->ExceptionRecord->ExceptionCode;
  return EXCEPTION_CONTINUE_EXECUTION;
}

TEST(CoInitializer, SingleThreadedForItsScope) {
  std::thread([] {
    {
      co_initializer outer;
      EXPECT_EQ(probe(COINIT_APARTMENTTHREADED), S_FALSE);
      {
        co_initializer inner;  // S_FALSE: counted, undone at its end
      }
      EXPECT_EQ(probe(COINIT_APARTMENTTHREADED), S_FALSE);
    }
    EXPECT_EQ(probe(COINIT_MULTITHREADED), S_OK);  // nothing left
  }).join();
}

TEST(CoInitializer, AMultithreadedThreadKeepsItsApartment) {
  std::thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    { co_initializer scope; }  // RPC_E_CHANGED_MODE: no error, nothing to undo
    EXPECT_EQ(probe(COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
  }).join();
}

TEST(CoInitializer, EndingOnAnotherThreadRaisesASelfDumpInstead) {
  PVOID handler = AddVectoredExceptionHandler(1, record);
  std::unique_ptr<co_initializer> scope;
  std::thread([&] { scope = std::make_unique<co_initializer>(); }).join();
  g_raised = 0;
  scope.reset();  // here, not on the thread that made it
  EXPECT_EQ(g_raised.load(), tyk::exceptions::self_dump_code + 1);
  EXPECT_EQ(probe(COINIT_MULTITHREADED), S_OK);  // this thread's COM was not touched
  RemoveVectoredExceptionHandler(handler);
}

class ShellExec : public kq::testing::MachineTest {};

TEST_F(ShellExec, TheShellsFailureIsReturnedNotThrown) {
  // No desktop shell runs on this machine: its window list is not a registered class.
  auto shell = tyk::systools::shell_exec::factory().create();
  EXPECT_EQ(shell->execute(L"C:\\Windows\\notepad.exe", L"", L"", L"nosuchverb"), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(probe(COINIT_MULTITHREADED), S_OK);  // the scope it opened is closed
}

}  // namespace
