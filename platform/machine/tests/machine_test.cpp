#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "kq/machine/machine.h"
#include "kq/machine/paths.h"
#include "kq/machine/processes.h"
#include "kq/machine/text.h"
#include "kq/testing/machine_test.h"

namespace {

using kq::machine::normalize_windows_path;

// A path, the current folder it is taken against, and what it becomes.
struct PathCase {
  const wchar_t* in;
  const wchar_t* cwd;
  const wchar_t* out;
};

TEST(WindowsPaths, Normalise) {
  const PathCase cases[] = {
      {L"C:\\a\\b", L"C:\\", L"C:\\a\\b"},
      {L"c:/a//b/", L"C:\\", L"C:\\a\\b"},
      {L"C:\\a\\.\\b\\..\\c", L"C:\\", L"C:\\a\\c"},
      {L"C:\\..\\..\\a", L"C:\\", L"C:\\a"},
      {L"C:\\a\\name. .", L"C:\\", L"C:\\a\\name"},
      {L"x\\y", L"C:\\Windows", L"C:\\Windows\\x\\y"},
      {L"\\Temp", L"C:\\Windows", L"C:\\Temp"},
      {L"C:rel", L"C:\\Windows", L"C:\\Windows\\rel"},
      {L"\\\\?\\C:\\long", L"C:\\", L"C:\\long"},
      {L"C:", L"C:\\Windows", L"C:\\Windows"},
      {L"C:\\", L"C:\\", L"C:\\"},
      {L"D:\\x", L"C:\\", L""},
      {L"\\\\server\\share", L"C:\\", L""},
      {L"", L"C:\\", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_windows_path(c.in, c.cwd), c.out) << c.in;
}

// GetFullPathNameW's text: trimming belongs to the last segment alone, shares and device
// paths keep their roots, other drives are only text.
TEST(WindowsPaths, FullPathNames) {
  using kq::machine::full_path_name;
  const PathCase cases[] = {
      {L"C:\\a\\b  \\c", L"C:\\", L"C:\\a\\b  \\c"},
      {L"C:\\a\\b. \\c", L"C:\\", L"C:\\a\\b. \\c"},
      {L"C:\\a\\b .\\c", L"C:\\", L"C:\\a\\b \\c"},
      {L"C:\\a\\b..\\c", L"C:\\", L"C:\\a\\b.\\c"},
      {L"C:\\a\\...\\b", L"C:\\", L"C:\\a\\...\\b"},
      {L"C:\\a\\b. .", L"C:\\", L"C:\\a\\b"},
      {L"C:\\a\\...", L"C:\\", L"C:\\a\\"},
      {L"C:\\a\\b  \\", L"C:\\", L"C:\\a\\b  \\"},
      {L"C:\\a\\b\\.\\", L"C:\\", L"C:\\a\\b\\"},
      {L"C:\\a\\..", L"C:\\", L"C:\\"},
      {L"\\\\?\\C:\\a\\..\\b. ", L"C:\\", L"\\\\?\\C:\\b"},
      {L"\\\\.\\C:\\a\\..\\b", L"C:\\", L"\\\\.\\C:\\b"},
      {L"\\\\srv\\share\\..\\x", L"C:\\", L"\\\\srv\\share\\x"},
      {L"//srv/share/a/../../x", L"C:\\", L"\\\\srv\\share\\x"},
      {L"\\\\srv\\share\\", L"C:\\", L"\\\\srv\\share\\"},
      {L"D:\\x\\..\\y", L"C:\\", L"D:\\y"},
      {L"D:y", L"C:\\w", L"D:\\y"},
      {L"C:y", L"C:\\w", L"C:\\w\\y"},
      {L"C:", L"C:\\w", L"C:\\w"},
      {L"\\x", L"\\\\srv\\share\\w", L"\\\\srv\\share\\x"},
      {L"y\\", L"C:\\w", L"C:\\w\\y\\"},
      {L"", L"C:\\", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(full_path_name(c.in, c.cwd), c.out) << c.in;
  // The machine's own paths keep to drive C, without the prefix or a trailing separator.
  EXPECT_EQ(normalize_windows_path(L"C:\\a\\b  \\c\\"), L"C:\\a\\b  \\c");
  EXPECT_EQ(normalize_windows_path(L"\\\\?\\C:\\a\\.\\b"), L"C:\\a\\b");
}

TEST(Text, WildcardsAndCase) {
  using kq::text::wildcard_match;
  EXPECT_TRUE(wildcard_match(L"*.LOG", L"a.log"));
  EXPECT_TRUE(wildcard_match(L"a?c", L"ABC"));
  EXPECT_TRUE(wildcard_match(L"*.*", L"noext"));
  EXPECT_TRUE(wildcard_match(L"*", L"."));
  EXPECT_FALSE(wildcard_match(L"*.log", L"a.txt"));
  EXPECT_FALSE(wildcard_match(L"a?", L"a"));
  EXPECT_TRUE(kq::text::iequals(L"stra\u00dfe \u00c4", L"STRA\u00dfE \u00e4"));
  std::wstring s = L"x\u00e9\xD83D\xDE00";  // wide text holds UTF-16 units
  EXPECT_EQ(kq::text::from_utf16le(kq::text::to_utf16le(s).data(), kq::text::to_utf16le(s).size()), s);
  EXPECT_EQ(kq::text::to_utf16le(L"\U0001F600"), std::string("\x3D\xD8\x00\xDE", 4));
  bool valid = true;
  EXPECT_EQ(kq::text::from_utf8("a\xC3(", &valid), L"a\uFFFD(");
  EXPECT_FALSE(valid);
}

class Images : public kq::testing::MachineTest {};

TEST_F(Images, FragmentsAppendAndOverridesReplace) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(root()) / "img";
  fs::create_directories(dir / "d");
  std::ofstream(dir / "main.json") << R"({"include": ["d/a.json"], "folders": ["C:\\Main"], "os": {"build": 2}})";
  std::ofstream(dir / "d" / "a.json") << R"({"folders": ["C:\\FromA"], "os": {"build": 1, "major": 6}})";
  Json::Value image = kq::machine::load_image((dir / "main.json").string());
  ASSERT_EQ(image["folders"].size(), 2u);
  EXPECT_EQ(image["folders"][0].asString(), "C:\\FromA");
  EXPECT_EQ(image["os"]["build"].asInt(), 2);
  EXPECT_EQ(image["os"]["major"].asInt(), 6);
  kq::machine::merge_json(image, kq::testing::json(R"({"folders": ["C:\\Only"]})"));
  EXPECT_EQ(image["folders"].size(), 1u);
}

TEST_F(Images, DefaultMachineHasTheProductInstalled) {
  EXPECT_TRUE(std::filesystem::is_directory(host(L"C:\\ProgramData\\Zentu Software\\Kilnquest")));
  EXPECT_TRUE(std::filesystem::exists(host(L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\KilnquestSvc.exe")));
  // The machine is created once: a second creation keeps what is there.
  EXPECT_FALSE(kq::machine::create_machine(root(), kq::machine::load_image("default")));
}

// Threads that read the machine while another one takes it away and brings it back (as
// a test's teardown does under a late reader): each read has the machine or fails with an
// error, never with a crash.
class MachineLife : public kq::testing::MachineTest {};

TEST_F(MachineLife, ReadersSurviveTheMachineGoingAndComing) {
  const std::string machine_root = kq::machine::root();
  std::atomic<bool> done{false};
  std::atomic<int> found{0}, failed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!done) {
        try {
          if (kq::machine::find_process(getpid())) ++found;
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  // Each change comes once the readers have seen the state before it, so that some of
  // them are opening the database as it goes.
  auto after = [](std::atomic<int>& count) {
    for (int seen = count; count == seen;) std::this_thread::yield();
  };
  for (int round = 0; round < 500; ++round) {
    after(found);
    kq::machine::detach();
    after(failed);
    kq::machine::use_root(machine_root);
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
}

}  // namespace
