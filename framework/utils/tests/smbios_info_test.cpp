// The SMBIOS summary: maker, model and chassis kind.
#include <windows.h>

#include <string>
#include <vector>

#include "kq/testing/machine_test.h"
#include "utils/smbios_info.h"

namespace {

using tyk::systools::get_smbios_info;

// Registry key whose SMBiosData value holds the tables that get_smbios_info reads.
constexpr wchar_t kKey[] = L"SYSTEM\\CurrentControlSet\\Services\\mssmbios\\Data";

// One structure: type, formatted bytes after the header, strings.
std::string structure(uint8_t type, std::vector<uint8_t> formatted, std::vector<std::string> strings) {
  // The header is the type, the length (formatted bytes plus the 4-byte header) and two zero
  // bytes. The string set ends with one extra zero, or two zeros when it is empty; chassis(3), for
  // example, is 03 06 00 00 00 03 00 00.
  std::string s;
  s += static_cast<char>(type);
  s += static_cast<char>(formatted.size() + 4);
  s += std::string(2, '\0');
  s.append(formatted.begin(), formatted.end());
  for (const auto& t : strings) s += t + '\0';
  s += strings.empty() ? std::string(2, '\0') : std::string(1, '\0');
  return s;
}

std::string block(const std::string& table) {
  // A fixed four-byte prefix, then the table length as four little-endian bytes, ahead of the
  // table itself.
  std::string b = std::string("\0\x03\x02\0", 4);
  uint32_t n = static_cast<uint32_t>(table.size());
  for (int i = 0; i < 4; ++i) b += static_cast<char>(n >> (8 * i));
  return b + table;
}

// Type 1 with maker, product, version as strings 1, 2, 3 (bytes 4, 5, 6).
std::string system(std::vector<std::string> strings, std::vector<uint8_t> numbers = {1, 2, 3}) {
  return structure(1, numbers, std::move(strings));
}
// The kind is the second formatted byte.
std::string chassis(uint8_t kind) { return structure(3, {0, kind}, {}); }
// Type 127 ends the table; structures after it are not read.
const std::string kEnd = structure(127, {}, {});

class SmbiosInfo : public kq::testing::MachineTest {
 protected:
  void store(const std::string& data, DWORD type = REG_BINARY) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kKey, L"SMBiosData", type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  }
  struct Result {
    uint32_t free;
    DWORD error;
    std::string text;
  };
  // The buffer is prefilled with 'x', and the check ties the return value to the text: free is
  // 1024 minus the text length, the terminating zero not counted.
  Result read() {
    char buffer[1024];
    std::memset(buffer, 'x', sizeof buffer);
    Result r;
    r.free = get_smbios_info(buffer);
    r.error = GetLastError();
    r.text = std::string(buffer, strnlen(buffer, sizeof buffer));
    EXPECT_EQ(r.text.size(), 1024 - r.free);
    return r;
  }
};

TEST_F(SmbiosInfo, TheMachinesOwnTables) {
  Result r = read();
  EXPECT_EQ(r.text, "Halvorn Systems Aerlite 14 G3 1.0 (Notebook) ");
  EXPECT_EQ(r.error, 0u);
}

// Each text is followed by a space. A placeholder maker, in any case, switches to the type-2 board
// strings, and chassis 0x89 drops the top bit to give kind 9. A string index of 0 selects nothing,
// and a string with no zero before the table ends gives no text at all.
TEST_F(SmbiosInfo, SelectsStringsByTheRules) {
  struct Case {
    const char* what;
    std::string table;
    std::string text;
  } cases[] = {
      {"placeholder maker: the board's strings instead",
       system({"System manufacturer", "System Product Name", "1.0"}) +
           structure(2, {1, 2, 3}, {"BoardCo", "B450", "Rev X"}) + chassis(3) + kEnd,
       "BoardCo B450 Rev X (Desktop) "},
      {"placeholder in any case", system({"SYSTEM MANUFACTURER", "Box", "2"}) + structure(2, {1}, {"Maker"}) + kEnd,
       "Maker "},
      {"a board without a placeholder is ignored", system({"Real", "Model", "3"}) + structure(2, {1}, {"Board"}) + kEnd,
       "Real Model 3 "},
      {"chassis lock bit", chassis(0x89) + kEnd, "(Laptop) "},
      {"pizza box", chassis(5) + kEnd, "(Other) "},
      {"string-set order, not byte order", system({"Second", "First", "Third"}, {2, 1, 3}) + kEnd,
       "Second First Third "},
      {"unselected strings", system({"Maker", "Serial", "Model"}, {1, 3, 0}) + kEnd, "Maker Model "},
      {"nothing after the end", kEnd + chassis(9), ""},
      {"a string running past the table", std::string("\x01\x07\0\0\x01\x00\x00No end", 13), ""},
  };
  for (const auto& c : cases) {
    store(block(c.table));
    EXPECT_EQ(read().text, c.text) << c.what;
  }
}

// In the first table, 1022 is not below 1024 - 2, so that text is skipped; "Short" then leaves
// 1018 free and "Tiny" leaves 1013. In the second table, 1016 characters leave 8, "Short" fits
// because 8 > 7 and leaves 2, and "Tiny" is dropped.
TEST_F(SmbiosInfo, TextsThatDoNotFitAreSkipped) {
  // A text is appended while more than its length + 2 characters are free.
  store(block(system({std::string(1022, 'B'), "Short", "Tiny"}) + kEnd));
  Result r = read();
  EXPECT_EQ(r.text, "Short Tiny ");
  EXPECT_EQ(r.free, 1024u - 11u);
  store(block(system({std::string(1015, 'B'), "Short", "Tiny"}) + kEnd));
  r = read();
  EXPECT_EQ(r.text, std::string(1015, 'B') + " Short ");
  EXPECT_EQ(r.free, 2u);
}

// A non-binary or empty value gives ERROR_BADKEY, and a missing value gives ERROR_FILE_NOT_FOUND,
// both leaving 1024 free. With the whole mssmbios key gone, the return is 0 instead.
TEST_F(SmbiosInfo, FailuresAndWhatTheyReturn) {
  store("text", REG_SZ);
  Result r = read();
  EXPECT_EQ(r.free, 1024u);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_BADKEY));
  store("");
  EXPECT_EQ(read().error, static_cast<DWORD>(ERROR_BADKEY));

  ASSERT_EQ(RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kKey, L"SMBiosData"), ERROR_SUCCESS);
  r = read();
  EXPECT_EQ(r.free, 1024u);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\mssmbios"), ERROR_SUCCESS);
  char buffer[1024];
  EXPECT_EQ(get_smbios_info(buffer), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
