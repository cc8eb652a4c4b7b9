// The settings stores on a machine: typed properties in their files and in the registry,
// refused names, files that are no store, writers of several processes, the change log,
// and definitions files.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "kq/machine/machine.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/signing.h"
#include "settings_engine.h"

namespace {

using namespace tyk::confstore;

constexpr wchar_t kUserFolder[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest";
// The tests expect the machine image's config.def in this folder to hold DiskIdleAC 1200 and
// DiskIdleDC 900.
constexpr wchar_t kDefaultFolder[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\setup";

// Each test runs on a machine with an engine bound to fixed folders; the helpers reach the two
// files by host path, byte for byte, and read the change log.
class SettingsStores : public kq::testing::MachineTest {
 protected:
  // The folder source is asked at every operation and always answers the same two folders.
  settings_engine engine{[] { return store_folders{kUserFolder, kDefaultFolder}; }};

  std::string user_file() const { return host(std::wstring(kUserFolder) + L"\\settings.json"); }
  std::string default_file() const { return host(std::wstring(kDefaultFolder) + L"\\config.def"); }
  static std::string content(const std::string& file) {
    // Binary mode keeps the bytes exactly as they are in the file, so comparisons see line ends
    // and marks.
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void replace_content(const std::string& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // Rows of the change log of this kind: "<path> <detail>".
  static std::vector<std::string> logged(const char* kind = change_kind) {
    std::vector<std::string> rows;
    // Rows come in log order (seq), so the first write logged is rows[0].
    auto& s = kq::machine::db().prepare("SELECT path, detail FROM changes WHERE kind=?1 ORDER BY seq");
    s.bind(1, kind);
    while (s.step()) rows.push_back(s.text(0) + " " + s.text(1));
    // Reset after the last row so that the next call can step the statement again from the start.
    s.reset();
    return rows;
  }
  value get(const wchar_t* path, int32_t expected_status = 0) {
    // The seed 0xDEAD shows whether a failed get left its output alone.
    value v = uint32_t{0xDEAD};
    EXPECT_EQ(engine.get(path, v), expected_status) << path;
    return v;
  }
};

TEST_F(SettingsStores, PropertiesKeepTheirTypes) {
  // One property of each value type, across the kept stores and both registry roots.
  const std::pair<const wchar_t*, value> properties[] = {
      {L"zecfg://usercfg/Performance/BatteryAutoACMode", uint32_t{1}},
      {L"zecfg://usercfg/Statistics/lastSend", uint64_t{1700000000123}},
      {L"zecfg://usercfg/General/Language", std::wstring(L"de_DE")},
      {L"zecfg://settings/Kelvaran/Hosts", std::vector<std::wstring>{L"a", L"b"}},
      {L"zedef://config/Performance/DiskIdleDC", uint32_t{600}},
      {L"registry://LocalMachine/Kilnquest/Version", std::wstring(L"2.1")},
      {L"registry://LocalMachine/Kilnquest/SetupVersion", uint32_t{35}},
      {L"registry://LocalMachine/Kilnquest/Big", uint64_t{1} << 40},
      {L"registry://CurrentUser/Kilnquest/Names", std::vector<std::wstring>{L"x", L"y"}},
  };
  for (const auto& [path, v] : properties) EXPECT_EQ(engine.set(path, v), 0) << path;
  // Each get must answer the type that was set, not only the value.
  for (const auto& [path, v] : properties) EXPECT_EQ(get(path), v) << path;

  // A long scheme word names the same store.
  EXPECT_EQ(get(L"zentucfg://usercfg/Performance/BatteryAutoACMode"), value(uint32_t{1}));
  // The registry values are the product key's, in the 32-bit view whoever writes them.
  DWORD number = 0, size = sizeof number;
  // The value lies under the 32-bit WOW6432Node view of HKLM\SOFTWARE and is read directly with
  // the registry API.
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Zentu Software\\Kilnquest", L"SetupVersion",
                         RRF_RT_REG_DWORD, nullptr, &number, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(number, 35u);
  // The defaults file of the image is still whole beside the written value.
  EXPECT_EQ(get(L"zedef://config/Performance/DiskIdleAC"), value(uint32_t{1200}));
}

// Each path's get and set status: a missing file property can be created (set 0) though not read,
// a registry tree "Elsewhere" fails both, and names without a key, with a "*" key, with a control
// character, with an upper-case scheme or without "://" are ERROR_INVALID_NAME.
TEST_F(SettingsStores, RefusedPathsAndMissingProperties) {
  struct Case {
    const wchar_t* path;
    int32_t get_status;
    int32_t set_status;
  } cases[] = {
      {L"zecfg://usercfg/Performance/Missing", ERROR_PATH_NOT_FOUND, 0},
      {L"registry://LocalMachine/Kilnquest/Missing", ERROR_PATH_NOT_FOUND, 0},
      {L"registry://Elsewhere/Kilnquest/X", ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
      {L"zecfg://usercfg/Performance", ERROR_INVALID_NAME, ERROR_INVALID_NAME},
      {L"zecfg://usercfg/Performance/*", ERROR_INVALID_NAME, ERROR_INVALID_NAME},
      {L"zecfg://usercfg/Bad\nName/X", ERROR_INVALID_NAME, ERROR_INVALID_NAME},
      {L"ZECFG://usercfg/Performance/X", ERROR_INVALID_NAME, ERROR_INVALID_NAME},
      {L"General/DebugLogging", ERROR_INVALID_NAME, ERROR_INVALID_NAME},
      {L"mem://x/y/z", ERROR_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    // Every failed get leaves the output at 0xDEAD.
    EXPECT_EQ(get(c.path, c.get_status), value(uint32_t{0xDEAD})) << "the output stays: " << c.path;
    EXPECT_EQ(engine.set(c.path, uint32_t{1}), c.set_status) << c.path;
  }
  // A lone high surrogate has no UTF-8 form.
  EXPECT_EQ(engine.set(L"zecfg://usercfg/General/X", std::wstring(1, wchar_t(0xD800))), ERROR_NO_UNICODE_TRANSLATION);

  // An empty user folder and a relative default folder make both stores ERROR_NOT_READY, and no
  // folder is created from the relative path.
  settings_engine nowhere([] { return store_folders{L"", L"relative\\setup"}; });
  value v;
  EXPECT_EQ(nowhere.get(L"zecfg://usercfg/General/X", v), ERROR_NOT_READY);
  EXPECT_EQ(nowhere.set(L"zedef://config/General/X", uint32_t{1}), ERROR_NOT_READY);
  EXPECT_FALSE(std::filesystem::exists(host(L"C:\\relative")));
}

// A broken user file fails both reads and writes with ERROR_FILE_CORRUPT and keeps its bytes, so a
// rewrite loses nothing; the default store still reads.
TEST_F(SettingsStores, AFileThatIsNoStoreIsNeitherReadNorOverwritten) {
  ASSERT_EQ(engine.set(L"zecfg://usercfg/General/A", uint32_t{1}), 0);
  const std::string broken = "{\"usercfg\": {\"General\": {\"A\": 1, \"B\": ";
  replace_content(user_file(), broken);
  get(L"zecfg://usercfg/General/A", ERROR_FILE_CORRUPT);
  EXPECT_EQ(engine.set(L"zecfg://usercfg/General/B", uint32_t{2}), ERROR_FILE_CORRUPT);
  EXPECT_EQ(content(user_file()), broken);
  // 900 is the image's value, not one set here.
  EXPECT_EQ(get(L"zedef://config/Performance/DiskIdleDC"), value(uint32_t{900})) << "the other store is fine";
}

TEST_F(SettingsStores, AnotherProcessesWriteIsSeenAtOnce) {
  ASSERT_EQ(engine.set(L"zecfg://usercfg/General/Shared", uint32_t{1}), 0);
  EXPECT_EQ(get(L"zecfg://usercfg/General/Shared"), value(uint32_t{1}));
  // kqmachine runs as another process; its write shows at the next get with no load in between.
  ASSERT_EQ(run_tool("kqmachine settings set zecfg://usercfg/General/Shared 2"), 0);
  EXPECT_EQ(get(L"zecfg://usercfg/General/Shared"), value(uint32_t{2}));
  // Even when the file keeps its size and is replaced within the clock's resolution.
  ASSERT_EQ(run_tool("kqmachine settings set zecfg://usercfg/General/Shared 3"), 0);
  EXPECT_EQ(get(L"zecfg://usercfg/General/Shared"), value(uint32_t{3}));
}

TEST_F(SettingsStores, WritersOfSeveralProcessesLoseNothing) {
  // Four shell loops at once each write 15 keys into their own tree; all 60 values must survive
  // the others' rewrites of the same file.
  constexpr int kWriters = 4, kWrites = 15;
  std::vector<std::future<int>> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.push_back(std::async(std::launch::async, [this, w] {
      // "|| exit 1" makes the loop's status fail at the first failed write.
      std::string script = "for i in $(seq 1 " + std::to_string(kWrites) + "); do " + bin_dir() +
                           "/kqmachine settings set zecfg://usercfg/W" + std::to_string(w) + "/K$i $i || exit 1; done";
      return std::system(script.c_str());
    }));
  for (auto& w : writers) EXPECT_EQ(w.get(), 0);
  for (int w = 0; w < kWriters; ++w)
    for (int i = 1; i <= kWrites; ++i) {
      std::wstring path = L"zecfg://usercfg/W" + std::to_wstring(w) + L"/K" + std::to_wstring(i);
      // Key K<i> of writer w holds i.
      EXPECT_EQ(get(path.c_str()), value(uint32_t(i)));
    }
  // No temporary file is left beside settings.json.
  EXPECT_FALSE(std::filesystem::exists(user_file() + ".tmp"));
}

TEST_F(SettingsStores, WritesAreLoggedAsWritten) {
  // Logged with the long scheme word as written, not in its canonical form.
  ASSERT_EQ(engine.set(L"zentucfg://usercfg/General/Long", uint32_t{1}), 0);
  // A trailing "/" leaves the key empty; the refused write is not logged.
  ASSERT_EQ(engine.set(L"zecfg://usercfg/General/Missing/", uint32_t{1}), ERROR_INVALID_NAME);
  ASSERT_EQ(run_tool("kqmachine settings set zedef://config/Performance/DiskIdleDC 1"), 0);
  std::vector<std::string> rows = logged();
  // Only the two successful writes are logged.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "zentucfg://usercfg/General/Long " + std::to_string(GetCurrentProcessId()));
  EXPECT_EQ(rows[1].rfind("zedef://config/Performance/DiskIdleDC ", 0), 0u) << rows[1];
  // The tool's row carries its own process id, not this process's.
  EXPECT_NE(rows[1], "zedef://config/Performance/DiskIdleDC " + std::to_string(GetCurrentProcessId()));
}

// Moving DiskIdleAC from 1200 to 60 and dropping VideoIdleDC are announced once each; DiskIdleDC
// stays 900 and is not announced.
TEST_F(SettingsStores, DefinitionsReplaceTheDefaultsAndAnnounceWhatChanged) {
  const std::wstring definitions = L"C:\\ProgramData\\new.def";
  replace_content(host(definitions),
                  "{\"config\": {\"Performance\": {\"DiskIdleDC\": 900, \"DiskIdleAC\": 60, \"NewKey\": 1}}}");
  ASSERT_EQ(engine.load_definitions(definitions), 0);
  EXPECT_EQ(get(L"zedef://config/Performance/DiskIdleAC"), value(uint32_t{60}));
  get(L"zedef://config/Performance/VideoIdleDC", ERROR_PATH_NOT_FOUND);
  std::vector<std::string> rows = logged();
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "zedef://config/Performance/DiskIdleAC " +
                                                     std::to_string(GetCurrentProcessId())),
            1);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const std::string& r) { return r.find("/DiskIdleDC ") != std::string::npos; }),
            0)
      << "an unchanged value is not announced";
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const std::string& r) { return r.find("/VideoIdleDC ") != std::string::npos; }),
            1)
      << "a value that went is";

  // The store's own file, changed behind the module's back, is taken as it is.
  replace_content(default_file(), "{\"config\": {\"Performance\": {\"DiskIdleAC\": 61}}}");
  // The path differs from the default folder only in the case of "Setup", yet it is taken as the
  // store's own file, whose edited content becomes the defaults.
  ASSERT_EQ(engine.load_definitions(L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\Setup\\config.def"), 0);
  EXPECT_EQ(get(L"zedef://config/Performance/DiskIdleAC"), value(uint32_t{61}));

  // A file that is no store, or none at all, changes nothing.
  const std::string before = content(default_file());
  replace_content(host(definitions), "{\"config\": ");
  // A truncated store and a missing file both fail and leave the default file byte for byte as it
  // was.
  EXPECT_EQ(engine.load_definitions(definitions), ERROR_FILE_CORRUPT);
  EXPECT_EQ(engine.load_definitions(L"C:\\ProgramData\\none.def"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(content(default_file()), before);
}

// A definitions file carrying a signature block loads when the block verifies; one that fails
// verification changes nothing.
TEST_F(SettingsStores, ASignedDefinitionsFileLoadsWhenItsBlockVerifies) {
  const std::string tree = "{\"config\": {\"Performance\": {\"DiskIdleAC\": 62}}}";
  // The store's own file as remote configuration writes it: the JSON and its signature.
  replace_content(default_file(), kq::testing::signed_content(tree));
  ASSERT_EQ(engine.load_definitions(L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\Setup\\config.def"), 0);
  EXPECT_EQ(get(L"zedef://config/Performance/DiskIdleAC"), value(uint32_t{62}));

  // A block that fails (a changed byte, a set the machine has no key for) changes nothing.
  const std::wstring definitions = L"C:\\ProgramData\\new.def";
  std::string tampered = kq::testing::signed_content("{\"config\": {\"Performance\": {\"DiskIdleAC\": 63}}}");
  // One bit of the signed bytes is flipped.
  tampered[40] ^= 1;
  for (const std::string& bytes :
       {tampered, kq::testing::signed_content("{\"config\": {\"Performance\": {\"DiskIdleAC\": 64}}}", 5)}) {
    replace_content(host(definitions), bytes);
    // Both files are refused, and the defaults keep 62.
    EXPECT_EQ(engine.load_definitions(definitions), ERROR_FILE_CORRUPT);
    EXPECT_EQ(get(L"zedef://config/Performance/DiskIdleAC"), value(uint32_t{62}));
  }
}

}  // namespace
