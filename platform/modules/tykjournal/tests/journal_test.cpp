// The log module's loggers: line layout, formats, thresholds, the size bound and its
// rotated copies, and loggers used by many threads at once.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kq/testing/machine_test.h"
#include "tyk/log/log_module.h"
#include "tyk/log/stream_line.h"

namespace {

using tyk::log::ILogger;

// The tag whose text follows the level in every line, as in "2 journaltest: ...".
constexpr tyk::log::area_tag kTag("journaltest");
// The machine path under which each test's log files go; read() and exists() pass it through
// host() before touching the disk.
const std::wstring kFolder = L"C:\\ProgramData\\Journal";

// Each test gets a logger made by the library loaded inside the machine, so the files it writes
// are machine files, read back through host().
class JournalTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    // Puts tykjournal into the image's System32, so that LoadLibraryW in SetUp finds it by its
    // bare name.
    return kq::testing::json(R"({"libraries": [{"folder": "C:\\Windows\\System32", "names": ["tykjournal"]}]})");
  }
  void SetUp() override {
    MachineTest::SetUp();
    library_ = LoadLibraryW(L"tykjournal.dll");
    ASSERT_NE(library_, nullptr);
    // The cast takes its type from the header's declaration, so a changed signature fails to
    // compile rather than at the call.
    auto acquire = reinterpret_cast<decltype(&::tyk_log_detail_AcquireLogModule)>(
        GetProcAddress(library_, "tyk_log_detail_AcquireLogModule"));
    ASSERT_NE(acquire, nullptr);
    acquire()->create_logger(logger_);
    ASSERT_NE(logger_, nullptr);
  }
  void TearDown() override {
    logger_.reset();  // its file closes while the machine is there
    // Freed only after the logger is gone, because the logger was made by the library's own code.
    FreeLibrary(library_);
    MachineTest::TearDown();
  }

  std::string read(const std::wstring& path) {
    // Binary mode keeps the CRLF endings that texts() splits on, and the exact byte counts that
    // the size tests compare.
    std::ifstream in(host(path), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  bool exists(const std::wstring& path) { return std::filesystem::exists(host(path)); }
  // The lines' texts behind time stamp and thread id; every line must have the layout.
  std::vector<std::string> texts(const std::wstring& path, DWORD thread = 0) {
    std::vector<std::string> out;
    std::string all = read(path);
    // Group 1 is the time stamp, group 2 the thread id padded to eight digits, and group 3 the
    // text that the tests compare.
    const std::regex layout(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) \[(\d{8})\] (.*))");
    size_t start = 0;
    // Splits only at CRLF, so bytes after the last CRLF are left over and fail the check after the
    // loop; a partial last line is caught there.
    for (size_t end; (end = all.find("\r\n", start)) != std::string::npos; start = end + 2) {
      std::string line = all.substr(start, end - start);
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, layout)) << line;
      // A thread of 0 skips the id check; the files that several threads wrote are checked this
      // way.
      if (thread) {
        EXPECT_EQ(std::stoul(m[2]), thread);
      }
      out.push_back(m[3]);
    }
    EXPECT_EQ(start, all.size()) << "a line without its end";
    return out;
  }

  HMODULE library_ = nullptr;
  std::shared_ptr<ILogger> logger_;
};

TEST_F(JournalTest, LinesCarryTimeThreadLevelAndTagInWindowsFormats) {
  const std::wstring file = kFolder + L"\\new\\folders\\layout.log";
  // The "new\folders" part of the path is expected to be created by the logger.
  logger_->set_file_output(file.c_str(), 0x100000, 0, 0);
  EXPECT_EQ(logger_->get_file_name(), "C:\\ProgramData\\Journal\\new\\folders\\layout.log");
  // %I64d prints the 64-bit 1LL << 40 as 1099511627776, and %ls takes a wide string inside a
  // narrow format.
  logger_->log(2, &kTag, "narrow %s %d %I64d %ls", "text", -5, 1LL << 40, L"w\u00e9de");
  // In the wide call the Windows meanings hold: %s is wide, while %hs and %S take narrow strings.
  logger_->log_w(5, &kTag, L"wide %s %hs %S %u", L"w\u00e9de", "narrow", "also narrow", 7u);
  // The number given to log_ex comes before the message as "#42 ".
  logger_->log_ex(7, &kTag, 42, "with extra %d", 1);
  // A null tag leaves the tag empty, which gives "0 : no tag".
  logger_->log(0, nullptr, "no tag");
  logger_->stream(4, kTag) << "stream " << 3.5 << " parts";
  // Every line must carry this thread's id and come in call order, as level, tag and then message.
  EXPECT_EQ(texts(file, GetCurrentThreadId()), (std::vector<std::string>{
                                                   "2 journaltest: narrow text -5 1099511627776 w\u00e9de",
                                                   "5 journaltest: wide w\u00e9de narrow also narrow 7",
                                                   "7 journaltest: #42 with extra 1",
                                                   "0 : no tag",
                                                   "4 journaltest: stream 3.5 parts",
                                               }));
  SYSTEMTIME now;
  GetLocalTime(&now);
  char day[32];
  std::snprintf(day, sizeof day, "%04u-%02u-%02u", now.wYear, now.wMonth, now.wDay);
  // The stamp is local time, so its first ten characters are today's local date.
  EXPECT_EQ(read(file).substr(0, 10), day);
  EXPECT_EQ(logger_->get_counters().lines_written, 5u);
}

TEST_F(JournalTest, ThresholdDropsLowerLevels) {
  const std::wstring file = kFolder + L"\\levels.log";
  // The test expects get_level() to report the value passed as the fourth argument here.
  logger_->set_file_output(file.c_str(), 0x100000, 0, 2);
  EXPECT_EQ(logger_->get_level(), 2);
  logger_->log(0, &kTag, "debug");
  logger_->log(2, &kTag, "info");
  // Lowering the threshold lets level 0 through from now on; the line dropped earlier does not
  // come back.
  logger_->set_level(0);
  logger_->log(0, &kTag, "debug now");
  // With 9, level 7 falls below the threshold and is dropped, so the file holds only two lines.
  logger_->set_level(9);
  logger_->log(7, &kTag, "error above nothing");
  EXPECT_EQ(texts(file), (std::vector<std::string>{"2 journaltest: info", "0 journaltest: debug now"}));
}

TEST_F(JournalTest, FullFilesMoveToNumberedCopies) {
  struct Case {
    int copies;
    std::vector<std::wstring> present, absent;
  } cases[] = {
      {2, {L".1", L".2"}, {L".3"}},
      {1, {L".1"}, {L".2"}},
      {0, {}, {L".1"}},
  };
  for (const auto& c : cases) {
    const std::wstring file = kFolder + L"\\rotate" + std::to_wstring(c.copies) + L".log";
    // Here the fourth argument is the number of copies, and set_level(0) then lets level 2 through
    // whatever this call set.
    logger_->set_log_file(file.c_str(), 300, 0, c.copies);
    logger_->set_level(0);
    // Each line takes 80 bytes: a 23-character stamp, a space, the 10-character "[thread]", a
    // space, the 43-character text and CRLF. At most three lines fit under 300 bytes, so the file
    // moves on many times.
    for (int i = 0; i < 40; ++i) logger_->log(2, &kTag, "line %02d of the rotation test", i);
    // Each file keeps the bound; together they hold the newest lines, in order.
    std::vector<std::string> kept;
    // From the highest copy down to the live file: with older lines in higher numbers, which is
    // what the test expects, kept comes out oldest first.
    for (int copy = c.copies; copy >= 0; --copy) {
      std::wstring name = copy ? file + L"." + std::to_wstring(copy) : file;
      EXPECT_LE(read(name).size(), 300u);
      for (auto& text : texts(name)) kept.push_back(text);
    }
    ASSERT_FALSE(kept.empty());
    for (size_t i = 0; i < kept.size(); ++i) {
      char expected[64];
      std::snprintf(expected, sizeof expected, "2 journaltest: line %02zu of the rotation test", 40 - kept.size() + i);
      EXPECT_EQ(kept[i], expected) << c.copies;
    }
    for (const auto& suffix : c.present) EXPECT_TRUE(exists(file + suffix)) << c.copies;
    for (const auto& suffix : c.absent) EXPECT_FALSE(exists(file + suffix)) << c.copies;
  }
  // Rotations add up across all three cases, which share one logger.
  EXPECT_GT(logger_->get_counters().rotations, 0u);
}

TEST_F(JournalTest, FlagsChooseAppendOrStartAnew) {
  const std::wstring file = kFolder + L"\\flags.log";
  // A third argument of 0 keeps what the file holds, so setting the same file again must append.
  logger_->set_log_file(file.c_str(), 0x100000, 0, 1);
  logger_->log(2, &kTag, "first");
  logger_->set_log_file(file.c_str(), 0x100000, 0, 1);
  logger_->log(2, &kTag, "appended");
  EXPECT_EQ(texts(file).size(), 2u);
  // A third argument of 1 empties the file first, so only the line logged after it remains.
  logger_->set_log_file(file.c_str(), 0x100000, 1, 1);
  logger_->log(2, &kTag, "anew");
  EXPECT_EQ(texts(file), std::vector<std::string>{"2 journaltest: anew"});
}

TEST_F(JournalTest, LineLongerThanTheBoundIsCut) {
  const std::wstring file = kFolder + L"\\long.log";
  logger_->set_log_file(file.c_str(), 100, 0, 0);
  logger_->log(2, &kTag, "%s", std::string(500, 'x').c_str());
  // A 500-character message cannot fit the 100-byte bound; the file is expected to be exactly the
  // bound, so the line is cut rather than dropped.
  EXPECT_EQ(read(file).size(), 100u);
}

TEST_F(JournalTest, WithoutFileLinesAreDropped) {
  // No file has been set yet, so this line counts as dropped.
  logger_->log(2, &kTag, "nowhere");
  EXPECT_EQ(logger_->get_file_name(), "");
  const std::wstring file = kFolder + L"\\stop.log";
  logger_->set_log_file(file.c_str(), 0x100000, 0, 1);
  logger_->log(2, &kTag, "somewhere");
  // A null path turns file output off again.
  logger_->set_log_file(nullptr, 0, 0, 0);
  logger_->log(2, &kTag, "nowhere again");
  auto counters = logger_->get_counters();
  EXPECT_EQ(counters.lines_written, 1u);
  EXPECT_EQ(counters.lines_dropped, 2u);
  EXPECT_EQ(texts(file), std::vector<std::string>{"2 journaltest: somewhere"});
}

TEST_F(JournalTest, ThreadsWriteWhileTheFileChanges) {
  // Four writers log 800 lines in all while this thread switches between two files 50 times.
  const std::wstring first = kFolder + L"\\threads1.log", second = kFolder + L"\\threads2.log";
  logger_->set_log_file(first.c_str(), 0x100000, 0, 0);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) logger_->log(2, &kTag, "thread %d line %d", t, i);
    });
  // Append mode keeps earlier lines whenever the logger returns to a file; i = 0 picks second, and
  // the last switch, i = 49, picks first.
  for (int i = 0; i < 50; ++i) logger_->set_log_file((i % 2 ? first : second).c_str(), 0x100000, 0, 0);
  for (auto& w : writers) w.join();
  size_t lines = texts(first).size() + texts(second).size();
  auto counters = logger_->get_counters();
  // Every line counted as written must be in one of the two files, and each of the 800 calls must
  // count once, as written or dropped.
  EXPECT_EQ(lines, counters.lines_written);
  EXPECT_EQ(counters.lines_written + counters.lines_dropped, 800u);
}

}  // namespace
