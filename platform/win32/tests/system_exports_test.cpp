#include <windows.h>

#include "kq/testing/machine_test.h"

namespace {

using kq::testing::json;

// What a program finds of Windows's own libraries depends on the image's Windows.
struct ExportCase {
  const char* image;
  const char* leave_out;  // the image's "os.leave_out", as JSON
  const wchar_t* library;
  const char* function;   // null: only the library is looked up
  DWORD error;            // 0: found
};

void PrintTo(const ExportCase& c, std::ostream* out) {
  *out << c.image << " " << c.leave_out << " ";
  for (const wchar_t* p = c.library; *p; ++p) *out << static_cast<char>(*p);
  if (c.function) *out << "!" << c.function;
}

class SystemExports : public kq::testing::MachineTest, public ::testing::WithParamInterface<ExportCase> {
 protected:
  std::string image_name() const override { return GetParam().image; }
  Json::Value image_overrides() const override {
    return json(std::string(R"({"os": {"leave_out": )") + GetParam().leave_out + "}}");
  }
};

TEST_P(SystemExports, FoundAsTheImagesWindowsHasThem) {
  const ExportCase& c = GetParam();
  SetLastError(0);
  HMODULE loaded = LoadLibraryW(c.library);
  HMODULE held = GetModuleHandleW(c.library);
  if (!c.function) {
    EXPECT_EQ(loaded, nullptr);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(GetLastError(), c.error);
    return;
  }
  ASSERT_NE(loaded, nullptr) << GetLastError();
  ASSERT_EQ(held, loaded);
  SetLastError(0);
  FARPROC found = GetProcAddress(loaded, c.function);
  if (c.error) {
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  } else {
    EXPECT_NE(found, nullptr);
  }
  FreeLibrary(loaded);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SystemExports,
    ::testing::Values(
        // Windows 10 has the query of Windows 8; Windows 7 has only the older one.
        ExportCase{"default", "[]", L"Dnsapi.dll", "DnsQueryEx", 0},
        ExportCase{"default", "[]", L"dnsapi", "DnsCancelQuery", 0},
        ExportCase{"win7-sp1-x86", "[]", L"Dnsapi.dll", "DnsQueryEx", ERROR_PROC_NOT_FOUND},
        ExportCase{"win7-sp1-x86", "[]", L"Dnsapi.dll", "DnsCancelQuery", ERROR_PROC_NOT_FOUND},
        ExportCase{"win7-sp1-x86", "[]", L"Dnsapi.dll", "DnsQuery_W", 0},
        ExportCase{"win7-sp1-x86", "[]", L"kernel32.dll", "GetSystemTimePreciseAsFileTime", ERROR_PROC_NOT_FOUND},
        ExportCase{"default", "[]", L"kernel32.dll", "GetSystemTimePreciseAsFileTime", 0},
        // The image leaves a library or one function out.
        ExportCase{"default", R"(["gdi32.dll"])", L"GDI32.DLL", nullptr, ERROR_MOD_NOT_FOUND},
        ExportCase{"default", R"(["gdi32.dll"])", L"user32.dll", "GetSystemMetrics", 0},
        ExportCase{"default", R"(["kernel32.dll!GetTickCount64"])", L"kernel32.dll", "GetTickCount64",
                   ERROR_PROC_NOT_FOUND},
        ExportCase{"default", R"(["kernel32.dll!GetTickCount64"])", L"kernel32.dll", "GetTickCount", 0},
        // Only the stand-in's own Windows functions: not the C library's, nor the hooks
        // that route the host's resolver to the machine.
        ExportCase{"default", "[]", L"kernel32.dll", "malloc", ERROR_PROC_NOT_FOUND},
        ExportCase{"default", "[]", L"ws2_32.dll", "getaddrinfo", ERROR_PROC_NOT_FOUND}));

}  // namespace
