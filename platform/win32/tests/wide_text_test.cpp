// Wide text holds UTF-16 code units, as on Windows: a character above U+FFFF is a
// surrogate pair wherever it goes (the registry, file names, the environment, a child's
// command line), and every length and size counts its two units.
#include <windows.h>

#include <json/reader.h>
#include <json/value.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "proc_fixture.h"

namespace {

// U+1F600 as Windows holds it, and in UTF-8 as Linux names it.
const std::wstring kPair = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
// The same character as its four UTF-8 bytes, the form that the host-side file name and the
// child's JSON output are compared against.
const std::string kUtf8 = "\xF0\x9F\x98\x80";

class WideText : public kq::testing::ProcessMachineTest {};

TEST_F(WideText, APairRoundTripsThroughTheRegistryWithWindowsSizes) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\KqWide", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const std::wstring value = L"x" + kPair + L"y";  // 4 units
  // The data size counts the terminator, so the 4 units of value become (4 + 1) * 2 = 10 bytes.
  // The queries below report exactly this size back as 5 * sizeof(WCHAR).
  ASSERT_EQ(RegSetValueExW(k, kPair.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // A null data buffer asks only for the size, which comes back in bytes with the terminator
  // included.
  ASSERT_EQ(RegQueryValueExW(k, kPair.c_str(), nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 5 * sizeof(WCHAR));
  wchar_t buf[16] = {};
  size = sizeof buf;
  // RegGetValueW takes the buffer size in bytes, and on success replaces it with the bytes
  // written. That is again 10, terminator included.
  ASSERT_EQ(RegGetValueW(k, nullptr, kPair.c_str(), RRF_RT_REG_SZ, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(buf), value);
  EXPECT_EQ(size, 5 * sizeof(WCHAR));
  wchar_t name[8];
  DWORD name_length = 8;
  // RegEnumValueW takes the name capacity in units and returns the name's length without the
  // terminator. That length is 2, the pair's two units.
  ASSERT_EQ(RegEnumValueW(k, 0, name, &name_length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(name_length, 2u);
  EXPECT_EQ(std::wstring(name, name_length), kPair);
  DWORD max_name = 0, max_data = 0;
  // The longest value name is counted in units without the terminator, and the longest data in
  // bytes with it. The results are 2 and 10.
  ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &max_name, &max_data,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(max_name, 2u);
  EXPECT_EQ(max_data, 5 * sizeof(WCHAR));
  RegCloseKey(k);
}

TEST_F(WideText, APairRoundTripsThroughAFileNameThatLinuxSeesInUtf8) {
  const std::wstring path = L"C:\\ProgramData\\x" + kPair + L".txt";
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  CloseHandle(h);
  // The file must appear on the host side under a name whose pair is written as UTF-8, not as two
  // separate surrogates.
  EXPECT_TRUE(std::filesystem::exists(host(L"C:\\ProgramData") + "/x" + kUtf8 + ".txt"));
  WIN32_FIND_DATAW data;
  HANDLE f = FindFirstFileW(L"C:\\ProgramData\\x*.txt", &data);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::wstring(data.cFileName), L"x" + kPair + L".txt");
  // The name is x (1 unit), the pair (2 units) and .txt (4 units), which makes 7 units.
  EXPECT_EQ(wcslen(data.cFileName), 7u);
  FindClose(f);
  // "?" is one unit, so it cannot stand for the pair.
  EXPECT_EQ(GetFileAttributesW(L"C:\\ProgramData\\x?.txt"), INVALID_FILE_ATTRIBUTES);
  wchar_t full[MAX_PATH];
  // GetFullPathNameW returns the length without the terminator. For a path that is already full,
  // that equals the input's unit count.
  EXPECT_EQ(GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr), path.size());
}

TEST_F(WideText, APairRoundTripsThroughTheEnvironmentAndAChildsCommandLine) {
  const std::wstring value = L"a" + kPair;
  ASSERT_TRUE(SetEnvironmentVariableW(L"KQ_TEST_VAR", value.c_str()));
  wchar_t buf[8];
  // With room to spare the return is the value's length without the terminator: a plus the pair's
  // two units is 3.
  EXPECT_EQ(GetEnvironmentVariableW(L"KQ_TEST_VAR", buf, 8), 3u);
  EXPECT_EQ(GetEnvironmentVariableW(L"KQ_TEST_VAR", buf, 3), 4u) << "needed size with terminator";
  // ExpandEnvironmentStringsW counts the terminator in its return. The text is < (1), a (1), the
  // pair (2) and > (1), so 5 units plus 1 gives 6.
  EXPECT_EQ(ExpandEnvironmentStringsW(L"<%KQ_TEST_VAR%>", buf, 8), 6u);
  EXPECT_EQ(std::wstring(buf), L"<" + value + L">");

  // The child must inherit KQ_TEST_VAR set above. The assertions then read the variable under var
  // and the pair as the third argv entry, both in UTF-8.
  Child c = start(child(L"argv " + kPair));
  std::string out = read_all(c.out);
  EXPECT_EQ(finish(c), 0u);
  close(c);
  Json::Value info;
  std::string errors;
  std::istringstream in(out);
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &info, &errors)) << out;
  EXPECT_EQ(info["var"].asString(), "a" + kUtf8);
  EXPECT_EQ(info["argv"][2].asString(), kUtf8);
}

}  // namespace
