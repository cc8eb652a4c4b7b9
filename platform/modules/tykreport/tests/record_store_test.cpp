// The telemetry client's records on disk: one file per record in sequence order, what a
// crash can leave behind (a temporary file, a damaged record) is skipped and never
// overwritten, and kqmachine prints the records.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <fstream>
#include <sstream>

#include "kq/testing/machine_test.h"
#include "record_store.h"

namespace {

constexpr wchar_t kFolder[] = L"C:\\ProgramData\\Client";

class RecordStoreTest : public kq::testing::MachineTest {
 protected:
  // Writes the bytes as given into the store's events folder, bypassing append_record, to stage
  // what a crash can leave there.
  void put(const std::wstring& name, const std::string& content) const {
    std::ofstream(host(std::wstring(kFolder) + L"\\events\\" + name), std::ios::binary) << content;
  }
};

TEST_F(RecordStoreTest, RecordsComeBackInOrderAndWhatACrashLeftIsSkipped) {
  uint64_t first = 0, second = 0;
  Json::Value record;
  record["category"] = 42;
  ASSERT_EQ(tykreport::append_record(kFolder, record, first), 0u);
  record["category"] = 2;
  ASSERT_EQ(tykreport::append_record(kFolder, record, second), 0u);
  EXPECT_LT(first, second);

  wchar_t next[32];
  // Builds the ten-digit name the next append would take: if second were 2, this gives
  // 0000000003.json.
  swprintf(next, 32, L"%010llu.json", static_cast<unsigned long long>(second + 1));
  // A temporary file and a name that is no sequence are not records, so read_records still returns
  // only the two appended.
  put(L".record-1-1.tmp", "{\"category\": 7");
  put(next, "{\"category\": ");  // cut short, where the next record would go
  put(L"notes.json", "{\"category\": 8}");
  std::vector<Json::Value> records = tykreport::read_records(kFolder);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["category"].asInt(), 42);
  EXPECT_EQ(records[0]["sequence"].asUInt64(), first);
  EXPECT_EQ(records[1]["category"].asInt(), 2);

  uint64_t third = 0;
  record["category"] = 5;
  ASSERT_EQ(tykreport::append_record(kFolder, record, third), 0u);
  // The damaged file keeps its sequence: the append passes over it, so third lands one further on,
  // and the check below shows its bytes untouched.
  EXPECT_EQ(third, second + 2);
  std::ifstream damaged(host(std::wstring(kFolder) + L"\\events\\" + next), std::ios::binary);
  std::stringstream kept;
  kept << damaged.rdbuf();
  EXPECT_EQ(kept.str(), "{\"category\": ");
  EXPECT_EQ(tykreport::read_records(kFolder).size(), 3u);

  std::string output;
  // The tool prints one record per line, so three records give three newlines; --folder with no
  // value must exit with 2.
  EXPECT_EQ(run_tool("kqmachine telemetry --folder \"C:\\ProgramData\\Client\"", &output), 0);
  EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 3) << output;
  EXPECT_NE(output.find("\"category\":42"), std::string::npos) << output;
  EXPECT_EQ(run_tool("kqmachine telemetry --folder"), 2);
}

TEST_F(RecordStoreTest, Base64OfEveryTailLength) {
  // Inputs of length 0 to 4 cover every remainder mod 3, so the output ends in two, one or no
  // padding signs; the last case also has bytes above 0x7F.
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  } cases[] = {{{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"}, {{0xFF, 0xFE, 0x01, 0x80}, "//4BgA=="}};
  for (const Case& c : cases) EXPECT_EQ(tykreport::base64(c.bytes), c.text);
}

}  // namespace
