/*
 * Tests the framework's exception types and the structured-exception raisers. A table builds each
 * exception, copies it into the common base and checks the message and code, including wide text
 * and printf-style formats turned into UTF-8. Other tests catch derived exceptions through their
 * bases, check the return address an error records and keeps on copy, and check both module paths
 * in the interface-version message. The last test records every structured exception raised on its
 * thread through a vectored handler, then checks each one's code, flags and parameters.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "exceptions/exceptions.h"
#include "exceptions/structured_exceptions.h"
#include "exceptions/wrong_ifc_version.h"
#include "kq/testing/machine_test.h"

namespace {

using tyk::exceptions::delay_load_failed;
using tyk::exceptions::error;
using tyk::exceptions::fatal;

using ExceptionsTest = kq::testing::MachineTest;

TEST_F(ExceptionsTest, CarryMessageAndCode) {
  // Each exception is copied into the common base, so what() and code() are read through the base;
  // 0xFFFFFFFF is the code of one built without a code, and a null message reads as Unknown
  // exception.
  struct Case {
    const char* name;
    tyk::exceptions::detail::base e;
    std::string what;
    unsigned code;
  } cases[] = {
      {"code only", error(5u), "Unknown exception", 5},
      {"message only", error("bad thing"), "bad thing", 0xFFFFFFFF},
      {"code and message", error(2u, "no file"), "no file", 2},
      {"null message", error(static_cast<const char*>(nullptr)), "Unknown exception", 0xFFFFFFFF},
      {"wide message", error(L"Gr\u00F6\u00DFe \u20AC"), "Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC", 0xFFFFFFFF},
      {"code and wide message", error(3u, L"\u00E9"), "\xC3\xA9", 3},
      {"narrow format, wide path", error(5u, "set_file_content '%ls'", L"C:\\D\u00E4ten\\a.ini"),
       "set_file_content 'C:\\D\xC3\xA4ten\\a.ini'", 5},
      {"narrow format, number", error(87u, "value %08X", 0xBEEFu), "value 0000BEEF", 87},
      {"wide format", error(6u, L"handle %s", L"\u00E9"), "handle \xC3\xA9", 6},
      {"fatal", fatal("Singleton already destroyed"), "Singleton already destroyed", 0xFFFFFFFF},
      {"fatal with code", fatal(192u, "broken"), "broken", 192},
      {"fatal wide", fatal(1u, L"\u00FC"), "\xC3\xBC", 1},
      {"fatal format", fatal(192u, "GetProcAddress (%s)", "LdrLockLoaderLock"), "GetProcAddress (LdrLockLoaderLock)",
       192},
      {"delay load", delay_load_failed(126u, "tykjournal.dll"), "Could not delay load dll: tykjournal.dll", 126},
      {"imports", tyk::mi::load_dll_imports_failed(), "Could not load dll imports", 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wide text comes out as UTF-8: U+00E9 becomes C3 A9 and the euro sign E2 82 AC; %ls in a
    // narrow format and %s in a wide one both take a wide string.
    EXPECT_EQ(c.e.what(), c.what);
    EXPECT_EQ(c.e.code(), c.code);
  }
  EXPECT_EQ(tyk::exceptions::format_utf8(L"%s=%d", L"\u00E9", 4), "\xC3\xA9=4");
}

TEST_F(ExceptionsTest, DerivedExceptionsAreCaughtAsTheirBases) {
  // Thrown by value and caught by reference to a base, so the derived code and message survive the
  // catch.
  try {
    throw delay_load_failed(126, "tykjournal.dll");
  } catch (const error& e) {
    EXPECT_EQ(e.code(), 126u);
  }
  try {
    throw tyk::mi::load_dll_imports_failed();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Could not load dll imports");
  }
}

// noinline keeps each builder a function of its own, so the return address recorded by the error's
// constructor lies inside its body; inlined, it would lie inside the test instead.
__attribute__((noinline)) error raise_here() { return error(1u, "here"); }
__attribute__((noinline)) error raise_there() { return error(1u, "there"); }
// The copy must keep the original construction's address, not record this call site.
__attribute__((noinline)) error copy_elsewhere(const error& e) { return error(e); }

TEST_F(ExceptionsTest, RecordTheCallersReturnAddress) {
  error a1 = raise_here(), a2 = raise_here(), b = raise_there();
  EXPECT_NE(a1.return_address(), nullptr);
  EXPECT_EQ(a1.return_address(), a2.return_address());  // one call site
  EXPECT_NE(a1.return_address(), b.return_address());
  // The address lies inside the function that built the exception.
  auto inside = [](const void* address, auto* function) {
    auto start = reinterpret_cast<uintptr_t>(function), at = reinterpret_cast<uintptr_t>(address);
    // 256 bytes is a loose bound for these one-line functions: the address must lie after the
    // entry point and not far beyond it.
    return at > start && at < start + 256;
  };
  EXPECT_TRUE(inside(a1.return_address(), &raise_here));
  EXPECT_TRUE(inside(b.return_address(), &raise_there));
  // A copy keeps the first construction's address and the message.
  error copy = copy_elsewhere(a1);
  EXPECT_EQ(copy.return_address(), a1.return_address());
  EXPECT_STREQ(copy.what(), "here");
}

TEST_F(ExceptionsTest, WrongInterfaceVersionNamesBothModules) {
  char program[1024];
  // A null module gives the executable's path, which the first Module line must show because
  // module_path(nullptr) names the module holding WrongIfcVersion's own code, linked into this
  // program.
  DWORD n = GetModuleFileNameA(nullptr, program, sizeof program);
  ASSERT_GT(n, 0u);
  // An implementation inside the Win32 library: its module is named second.
  HMODULE library = nullptr;
  auto* implementation = reinterpret_cast<const void*>(&GetLastError);
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 static_cast<LPCWSTR>(implementation), &library));
  char library_path[1024];
  ASSERT_GT(GetModuleFileNameA(library, library_path, sizeof library_path), 0u);
  // Different paths let the check tell which argument produced which Module line.
  ASSERT_STRNE(program, library_path);

  tyk::WrongIfcVersion e("class tyk::InterfaceBase", 2, 3, "class tyk::Impl", implementation);
  EXPECT_EQ(std::string(e.what()), std::string("Wrong interface version implemented.\n") + "Module: " + program +
                                       "\n:\n\tInterface: class tyk::InterfaceBase\n\tVersion: 2\nModule: " +
                                       library_path + "\n\n\tImplementation: class tyk::Impl\n\tVersion: 3");
  // A negative version keeps its sign through std::to_string, and a null address falls back to
  // this code's own module.
  tyk::WrongIfcVersion negative("I", -1, 0, "J", nullptr);
  EXPECT_NE(std::string(negative.what()).find("\tVersion: -1\n"), std::string::npos);
}

// Records the structured exceptions raised on this thread while it lives.
class RaisedExceptions {
 public:
  struct Raised {
    DWORD code;
    DWORD flags;
    std::vector<ULONG_PTR> parameters;
  };
  // current_ is set before the handler is added, and the destructor undoes both in reverse order,
  // so the handler never runs with this object half set up.
  RaisedExceptions() {
    current_ = this;
    // First argument 1 puts the handler ahead of those already registered.
    handle_ = AddVectoredExceptionHandler(1, &RaisedExceptions::handler);
  }
  ~RaisedExceptions() {
    RemoveVectoredExceptionHandler(handle_);
    current_ = nullptr;
  }
  std::vector<Raised> raised;

 private:
  // Vectored handlers run for exceptions on every thread, but current_ is thread_local, so only
  // the recording thread's exceptions are stored; EXCEPTION_CONTINUE_SEARCH passes each one on to
  // the later handlers.
  static LONG CALLBACK handler(EXCEPTION_POINTERS* p) {
    if (current_) {
      auto* r = p->ExceptionRecord;
      current_->raised.push_back(
          {r->ExceptionCode, r->ExceptionFlags,
           std::vector<ULONG_PTR>(r->ExceptionInformation, r->ExceptionInformation + r->NumberParameters)});
    }
    return EXCEPTION_CONTINUE_SEARCH;
  }
  static thread_local RaisedExceptions* current_;
  PVOID handle_;
};
thread_local RaisedExceptions* RaisedExceptions::current_ = nullptr;

TEST_F(ExceptionsTest, SelfDumpRaisesContinuableExceptionsThatReturn) {
  RaisedExceptions seen;
  const char* text = "Self dump SVC control";
  tyk::exceptions::raise_self_dump(1, text);
  tyk::exceptions::raise_self_dump(0, "SVC init timeout");
  tyk::exceptions::raise_self_dump(255, nullptr);
  std::runtime_error failure("boom");
  tyk::exceptions::raise_at_exit_failure(&failure);
  EXCEPTION_RECORD record{};
  EXCEPTION_POINTERS pointers{&record, nullptr};
  tyk::exceptions::report_structured_exception(&pointers);

  ASSERT_EQ(seen.raised.size(), 5u);
  // 0x60AA0004 + kind 1 = 0x60AA0005; flags 0 means the exception was raised continuable.
  EXPECT_EQ(seen.raised[0].code, 0x60AA0005u);
  EXPECT_EQ(seen.raised[0].flags, 0u);
  // 21 is the byte length of Self dump SVC control without its terminator, then the text's own
  // pointer.
  EXPECT_EQ(seen.raised[0].parameters, (std::vector<ULONG_PTR>{21, reinterpret_cast<ULONG_PTR>(text)}));
  EXPECT_EQ(seen.raised[1].code, 0x60AA0004u);
  EXPECT_EQ(seen.raised[1].parameters[0], 16u);
  EXPECT_EQ(seen.raised[2].code, 0x60AA0004u + 255);
  EXPECT_EQ(seen.raised[2].parameters, (std::vector<ULONG_PTR>{0, 0}));
  EXPECT_EQ(seen.raised[3].code, 0x60AA0004u);
  ASSERT_EQ(seen.raised[3].parameters.size(), 3u);
  EXPECT_EQ(seen.raised[3].parameters[0], 31u);
  EXPECT_STREQ(reinterpret_cast<const char*>(seen.raised[3].parameters[1]), "Atexit action throws exception!");
  // The failure travels as a std::exception pointer, so the expected value goes through the same
  // conversion.
  EXPECT_EQ(seen.raised[3].parameters[2], reinterpret_cast<ULONG_PTR>(static_cast<std::exception*>(&failure)));
  EXPECT_EQ(seen.raised[4].code, 0x60AA0006u);
  EXPECT_EQ(seen.raised[4].parameters, (std::vector<ULONG_PTR>{reinterpret_cast<ULONG_PTR>(&pointers)}));
}

}  // namespace
