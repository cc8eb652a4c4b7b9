// The COM scope, and shell execution through the user's desktop.
#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <string>
#include <thread>

#include "exceptions/structured_exceptions.h"
#include "kq/testing/eventually.h"
#include "kq/testing/host_process.h"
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

// Before Vista the shell is called directly from the service; its failure is the result,
// not the success of the COM initialisation around it.
class ShellExecBeforeVista : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({"os": {"major": 5, "minor": 1, "build": 2600, "service_pack_major": 3}})");
  }
  std::string execute(const std::string& file, const std::string& parameters, const std::string& verb) {
    kq::testing::HostProcess probe("fw_utils_probe", {"shell-exec", file, parameters, verb});
    std::string line;
    EXPECT_TRUE(probe.read_line(&line));
    EXPECT_EQ(probe.wait(), 0);
    return line;
  }
};

TEST_F(ShellExecBeforeVista, TheShellsOwnResultIsReturned) {
  const std::string installer = "C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\setup\\ormela.exe";
  EXPECT_EQ(execute(installer, "/shown", "nosuchverb"), "0x80070483");  // no association
  EXPECT_EQ(execute("C:\\Windows\\nosuch.exe", "", "open"), "0x80070002");
  EXPECT_EQ(execute(installer, "/shown", "open"), "0x00000000");
  // The program really started, with the parameters.
  std::string content;
  kq::testing::eventually([&] {
    content = file_content(L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\setup\\standin.log");
    return content.find("/shown") != std::string::npos;
  });
  EXPECT_NE(content.find("start "), std::string::npos) << content;
  EXPECT_NE(content.find("/shown"), std::string::npos) << content;
}

}  // namespace
