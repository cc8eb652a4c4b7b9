// The module interface as a program sees it: each case runs the probe program on a fresh
// machine whose program folder holds the maker's libraries and the test libraries.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kq/testing/machine_test.h"

namespace {

// Backslashes are doubled once for C++ and once for JSON, so the image path has single
// backslashes.
const char kProgramFolder[] = "C:\\\\Program Files (x86)\\\\Zentu Software\\\\Kilnquest";

std::string library_list(const std::vector<std::string>& names) {
  std::string list;
  // Quotes each name and joins them with commas: a and b give "a", "b".
  for (const auto& name : names) list += (list.empty() ? "\"" : ", \"") + name + "\"";
  return list;
}

class ModuleInterfaceTest : public kq::testing::MachineTest {
 protected:
  // Subclasses narrow the set of libraries placed in the program folder.
  virtual std::vector<std::string> libraries() const {
    return {"tykloader", "tykjournal", "tykbasics", "tykosinit", "tykthreadstats",
            "kqtest_a",  "kqtest_b",   "kqtest_c",  "kqtest_osinit"};
  }
  Json::Value image_overrides() const override {
    std::string folder = kProgramFolder;
    // The probe and every library share one folder, so the hook's first search finds them.
    return kq::testing::json(R"({"programs": [{"path": ")" + folder + R"(\\fw_mi_probe.exe", "target": "fw_mi_probe"}],
                                 "libraries": [{"folder": ")" + folder + R"(", "names": [)" + library_list(libraries()) +
                             "]}]}");
  }
  std::string probe(const std::string& arguments) {
    std::string output;
    // A nonzero exit fails the case and prints the probe's output.
    EXPECT_EQ(run_tool("fw_mi_probe " + arguments, &output), 0) << output;
    return output;
  }
};

// The expected message of a failed version check: first the expecting module with the interface
// and expected version, then the implementing library with its class and actual version.
std::string wrong_version(const std::string& interface, int expected, int actual) {
  return "Wrong interface version implemented.\n"
         "Module: C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\fw_mi_probe.exe\n"
         ":\n"
         "\tInterface: " + interface + "\n"
         "\tVersion: " + std::to_string(expected) + "\n"
         "Module: C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\kqtest_a.dll\n"
         "\n"
         "\tImplementation: class (anonymous namespace)::test_module\n"
         "\tVersion: " + std::to_string(actual) + "\n";
}

TEST_F(ModuleInterfaceTest, AccessorChecksTheVersionsOfTheModule) {
  // The three numbers are the versions checked for IVersionCheck, ModuleInterfaceBase and the test
  // interface, expected as 1, 3 and 6. A case that differs names that interface with both values.
  struct Case {
    const char* versions;
    std::string first_line;
  } cases[] = {
      {"1 3 6", "ok kqtest_a\n"},
      {"1 3 5", wrong_version("class kqtest::ITestModule", 6, 5)},
      {"1 3 7", wrong_version("class kqtest::ITestModule", 6, 7)},
      {"2 3 6", wrong_version("class tyk::IVersionCheck<tyk::mi::IModule>", 1, 2)},
      {"1 2 6", wrong_version("class tyk::ModuleInterfaceBase", 3, 2)},
  };
  for (const auto& c : cases) {
    std::string output = probe(std::string("versions ") + c.versions);
    // Only the start of the output, as long as the expected text, is compared.
    EXPECT_EQ(output.substr(0, c.first_line.size()), c.first_line) << c.versions;
  }
}

TEST_F(ModuleInterfaceTest, MissingLibraryFailsEveryAccess) {
  // is_loaded and is_available answer 0 without throwing; every later access reports error 126.
  EXPECT_EQ(probe("missing"),
            "is_loaded 0\n"
            "is_available 0\n"
            "Could not delay load dll: kqtest_missing.dll code 126\n"
            "Could not delay load dll: kqtest_missing.dll code 126\n"
            "call: Could not delay load dll: kqtest_missing.dll\n");
}

TEST_F(ModuleInterfaceTest, RacingFirstUsesLoadTheLibraryOnce) {
  // Only the first 14 characters, the length of the expected line, are compared.
  EXPECT_EQ(probe("race").substr(0, 14), "same 1 held 1\n");
}

TEST_F(ModuleInterfaceTest, LibrariesFirstLoadedAtOnceAreAllUnloadedAtExit) {
  // Repeated because the order in which the two libraries load changes from run to run.
  for (int run = 0; run < 5; ++run) {
    std::string output = probe("race-two");
    std::vector<std::string> lines;
    // Splits the output at newlines; any text after the last newline is dropped.
    for (size_t at = 0, end; (end = output.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(output.substr(at, end - at));
    ASSERT_FALSE(lines.empty()) << output;
    EXPECT_EQ(lines[0], "right 1 held 1 1");
    // The two libraries end in the order they were loaded, which the race decides.
    std::vector<std::string> ends(lines.begin() + 1, lines.end());
    // Sorting makes the comparison independent of that order.
    std::sort(ends.begin(), ends.end());
    EXPECT_EQ(ends, (std::vector<std::string>{"end module kqtest_a", "end module kqtest_b", "unload kqtest_a",
                                              "unload kqtest_b"}))
        << output;
  }
}

TEST_F(ModuleInterfaceTest, UnloadRefusesAModuleInUse) {
  // The first unload throws because the module is in use. Once it is released the unload succeeds,
  // and the in-process module, which names no library, answers 0.
  EXPECT_EQ(probe("unload"),
            "Attempt to unload a module which is still used by another\n"
            "still loaded 1 held 1\n"
            "unload 1\n"
            // The lifetime function loads the library again before the second unload.
            "again 1\n"
            "in-process unload 0\n"
            "end module kqtest_a\n"
            "end in-process module\n"
            "unload kqtest_a\n");
}

TEST_F(ModuleInterfaceTest, ModulesEndInOrderAtExit) {
  // At exit the lifetime orders run from high to low: the in-process module first, then the
  // holders, then the library list.
  EXPECT_EQ(probe("exit"),
            "in-process in-process\n"
            "a kqtest_a\n"
            "b kqtest_b\n"
            "c kqtest_c\n"
            // kqtest_c is no library of the maker's framework: the loader lets it go at once.
            "held a 1 b 1 c 0\n"
            "end in-process module\n"             // 201012
            "holders gone: available 0\n"         // 150000, after the holders (200999)
            "unload kqtest_a\n"                   // 100000: the libraries in load order
            "end module kqtest_a\n"
            "unload kqtest_b\n"
            "end module kqtest_b\n"
            "actions done\n"
            "end module kqtest_c\n"               // still loaded when the process ends
            "unload kqtest_c\n");
}

class OsSessionTest : public ModuleInterfaceTest {
 protected:
  void TearDown() override {
    // Clearing the variable keeps it from reaching later cases.
    unsetenv("KQTEST_OSINIT");
    ModuleInterfaceTest::TearDown();
  }
};

TEST_F(OsSessionTest, EndCallFollowsOnlyAStartThatAnsweredTrue) {
  // At 1 the start answers true and the end call is printed; at 0 no end call follows.
  setenv("KQTEST_OSINIT", "1", 1);
  EXPECT_EQ(probe("osinit"), "osinit 1\nerror mode 32771\ntest session 1\nosinit 0\n");
  setenv("KQTEST_OSINIT", "0", 1);
  EXPECT_EQ(probe("osinit"), "osinit 1\nerror mode 32771\ntest session 0\n");
}

class WithoutOsLibraryTest : public ModuleInterfaceTest {
 protected:
  // Only the loader and journal libraries are present, so the session library cannot be found.
  std::vector<std::string> libraries() const override { return {"tykloader", "tykjournal"}; }
};

// A missing session library counts as a false start: no start or end lines appear.
TEST_F(WithoutOsLibraryTest, ProgramStartsWithoutTheOsSession) {
  // tykosinit turns the system's error dialogs off when it is there.
  EXPECT_EQ(probe("osinit"), "error mode 0\ntest session 0\n");
}

class Windows7Test : public kq::testing::MachineTest {
 protected:
  // An older system image, where the WinRT names are not loaded through the system's own search.
  std::string image_name() const override { return "win7-sp1-x86"; }
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({"programs": [{"path": "C:\\Program Files\\Zentu Software\\Kilnquest\\fw_mi_probe.exe",
                                               "target": "fw_mi_probe"}]})");
  }
};

TEST_F(Windows7Test, WinRtLibrariesGoThroughTheDefaultSearch) {
  std::string output;
  ASSERT_EQ(run_tool("fw_mi_probe winrt", &output), 0) << output;
  // The WinRT name reaches the folder search, finds no file there, and the failure names the
  // library.
  EXPECT_EQ(output, "Could not delay load dll: api-ms-win-core-winrt-l1-1-0.dll\n");
}

}  // namespace
