// C++ throws reach the vectored handlers as first-chance exception records whose throw
// information names the thrown type the way Windows does.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdexcept>
#include <string>

namespace {

struct Seen {
  DWORD code = 0;
  DWORD parameters = 0;
  ULONG_PTR magic = 0;
  ULONG_PTR object = 0;
  std::string type;
  int count = 0;
};
thread_local Seen* g_seen = nullptr;

// The first catchable type's name: offsets from the image base in parameter 3.
std::string type_name(const EXCEPTION_RECORD& r) {
  const auto base = static_cast<uintptr_t>(r.ExceptionInformation[3]);
  const auto* info = reinterpret_cast<const DWORD*>(r.ExceptionInformation[2]);
  const auto* types = reinterpret_cast<const DWORD*>(base + info[3]);
  const auto* first = reinterpret_cast<const DWORD*>(base + types[1]);
  return reinterpret_cast<const char*>(base + first[1] + 2 * sizeof(void*));
}

LONG CALLBACK record(PEXCEPTION_POINTERS p) {
  if (!g_seen) return EXCEPTION_CONTINUE_SEARCH;
  const EXCEPTION_RECORD& r = *p->ExceptionRecord;
  *g_seen = {r.ExceptionCode, r.NumberParameters, r.ExceptionInformation[0], r.ExceptionInformation[1],
             r.NumberParameters == 4 ? type_name(r) : "", g_seen->count + 1};
  return EXCEPTION_CONTINUE_EXECUTION;  // a throw cannot be continued: it unwinds anyway
}

template <class E>
Seen throw_and_catch(E thrown, const void** caught) {
  Seen seen;
  g_seen = &seen;
  PVOID handler = AddVectoredExceptionHandler(1, record);
  try {
    throw thrown;
  } catch (const E& e) {
    *caught = &e;
  }
  RemoveVectoredExceptionHandler(handler);
  g_seen = nullptr;
  return seen;
}

TEST(CxxThrow, EachThrowIsAFirstChanceRecordNamingItsType) {
  const void* caught = nullptr;
  Seen seen = throw_and_catch(std::runtime_error("boom"), &caught);
  EXPECT_EQ(seen.count, 1);
  EXPECT_EQ(seen.code, 0xE06D7363u);
  EXPECT_EQ(seen.parameters, 4u);
  EXPECT_EQ(seen.magic, 0x19930520u);
  EXPECT_EQ(seen.object, reinterpret_cast<ULONG_PTR>(caught));
  EXPECT_EQ(seen.type, "class std::runtime_error");
  seen = throw_and_catch(42, &caught);
  EXPECT_EQ(seen.type, "int");
  // Without a handler nothing is recorded, and throws go on as before.
  Seen none;
  g_seen = &none;
  EXPECT_THROW(throw std::logic_error("plain"), std::logic_error);
  g_seen = nullptr;
  EXPECT_EQ(none.count, 0);
}

}  // namespace
