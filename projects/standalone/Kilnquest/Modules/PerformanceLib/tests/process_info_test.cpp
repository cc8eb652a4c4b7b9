// Process snapshots of the machine's processes, and the splitting of command lines into
// program and arguments, with and without the program's image path.
#include "kq/machine/text.h"
#include "optimization_fixture.h"
#include "process_info.h"

namespace {

using namespace optimization_test;

// Expected result when a bare "powershell" is resolved. The SysWOW64 copy that image_overrides
// adds is a different path, so that entry must not be what resolution or the parse without an
// image path returns.
constexpr wchar_t kPowerShell[] = L"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// Fixture that adds one more program to the base test image. Every test here builds on the base
// image's programs as well.
class ProcessInfoTest : public OptimizationTest {
 protected:
  // A program on the search path.
  Json::Value image_overrides() const override {
    // Starts from the base overrides, so the base programs stay and the 32-bit PowerShell entry is
    // only appended to them.
    Json::Value image = OptimizationTest::image_overrides();
    image["programs"].append(kq::testing::json(
        R"({"path": "C:\\Windows\\SysWOW64\\WindowsPowerShell\\v1.0\\powershell.exe", "target": "powershell32",
            "wow64": true})"));
    return image;
  }
};

TEST_F(ProcessInfoTest, ASnapshotReadsNamesParentAndTheNormalisedCommandLine) {
  // The run of three blanks inside the arguments shows that arguments are kept verbatim rather
  // than re-joined from tokens.
  int64_t pid = StartApp(L"/background   --kq-title Sync");
  ProcessInfo info(static_cast<DWORD>(pid), ProcessInfo::kNames | ProcessInfo::kCommandLine);
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(info.lastError, 0u);
  EXPECT_EQ(info.processId, static_cast<uint32_t>(pid));
  // The test process launched the app, so it is the expected parent.
  EXPECT_EQ(info.parentProcessId, GetCurrentProcessId());
  EXPECT_EQ(info.baseName, L"OneDrive.exe");
  EXPECT_EQ(info.imagePath, kOneDrive);
  EXPECT_EQ(info.arguments, L"/background   --kq-title Sync");
  // The quotes go (the path has no blank), the arguments stay as they were.
  EXPECT_EQ(info.commandLine, std::wstring(kOneDrive) + L" /background   --kq-title Sync");
  // OR-ing both halves of the FILETIME checks that some creation time was read, without caring
  // which half holds it.
  EXPECT_NE(info.creationTime.dwLowDateTime | info.creationTime.dwHighDateTime, 0u);

  // Names only: neither parent nor command line.
  ProcessInfo names(static_cast<DWORD>(pid), ProcessInfo::kNames);
  EXPECT_EQ(names.baseName, L"OneDrive.exe");
  // Without kBasicInformation the parent id is left at 0.
  EXPECT_EQ(names.parentProcessId, 0u);
  EXPECT_EQ(names.commandLine, L"");
  // kBasicInformation alone yields the parent but no command line. The parent id and the command
  // line are gated by separate flags.
  ProcessInfo parent(static_cast<DWORD>(pid), ProcessInfo::kBasicInformation);
  EXPECT_EQ(parent.parentProcessId, GetCurrentProcessId());
  EXPECT_EQ(parent.commandLine, L"");
}

TEST_F(ProcessInfoTest, AProcessThatCannotBeOpenedGivesNoNames) {
  // A process id that cannot be opened. The object still constructs, and reports the failure
  // through valid and lastError instead of throwing.
  ProcessInfo info(0x7FFFFFF0, ProcessInfo::kNames | ProcessInfo::kCommandLine);
  EXPECT_FALSE(info.valid);
  EXPECT_NE(info.lastError, 0u);
  EXPECT_EQ(info.baseName, L"");
  EXPECT_EQ(info.commandLine, L"");
}

TEST_F(ProcessInfoTest, ACommandLineSplitsAfterTheImageItStartsWith) {
  struct Case {
    const wchar_t* commandLine;
    const wchar_t* imagePath;
    const wchar_t* executable;
    const wchar_t* arguments;
  } cases[] = {
      // The quoted image path.
      {L"\"C:\\Program Files\\Sync\\sync.exe\" -x", L"C:\\Program Files\\Sync\\sync.exe",
       L"C:\\Program Files\\Sync\\sync.exe", L"-x"},
      // Its file name; its name without extension, in another case.
      {L"sync.exe  /a /b", L"C:\\Apps\\sync.exe", L"C:\\Apps\\sync.exe", L"/a /b"},
      {L"SYNC -q", L"C:\\Apps\\sync.exe", L"C:\\Apps\\sync.exe", L"-q"},
      // Nothing matches: the whole trimmed line is the arguments.
      {L"  other.exe -q", L"C:\\Apps\\sync.exe", L"C:\\Apps\\sync.exe", L"other.exe -q"},
      // Environment variables and the system root prefix are expanded first.
      {L"%SystemRoot%\\System32\\svchost.exe -k netsvcs", L"C:\\Windows\\System32\\svchost.exe",
       L"C:\\Windows\\System32\\svchost.exe", L"-k netsvcs"},
      {L"\\SystemRoot\\System32\\smss.exe", L"%SystemRoot%\\System32\\smss.exe", L"C:\\Windows\\System32\\smss.exe",
       L""},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case's command line, converted to UTF-8 for gtest output.
    SCOPED_TRACE(kq::text::to_utf8(c.commandLine));
    CommandLineParts parts = SplitCommandLine(c.commandLine, c.imagePath);
    EXPECT_EQ(parts.executablePath, c.executable);
    EXPECT_EQ(parts.arguments, c.arguments);
  }
  // With a null image path there is nothing to match, so no executable path is produced even
  // though the line has a first token.
  EXPECT_EQ(SplitCommandLine(L"a b", nullptr).executablePath, L"");
  // With a null command line the image path is taken as the executable unchanged and the arguments
  // are empty.
  CommandLineParts unsplit = SplitCommandLine(nullptr, L"C:\\a.exe");
  EXPECT_EQ(unsplit.executablePath, L"C:\\a.exe");
  EXPECT_EQ(unsplit.arguments, L"");
}

TEST_F(ProcessInfoTest, OnlyCommandLinesUpToTheirLimitAreSplit) {
  const std::wstring image = L"C:\\Apps\\sync.exe";
  // Builds a line of exactly kMaxSplitCommandLine characters: the image, one blank, and then 'a's
  // filling the rest. For example, a 16-character image leaves limit−17 'a's.
  std::wstring line = image + L" " + std::wstring(kMaxSplitCommandLine - image.size() - 1, L'a');
  ASSERT_EQ(line.size(), kMaxSplitCommandLine);
  // At the limit, the split still happens, and the arguments are all the 'a's.
  EXPECT_EQ(SplitCommandLine(line.c_str(), image.c_str()).arguments.size(), line.size() - image.size() - 1);
  // One character over the limit, the line is not split: the executable falls back to the image
  // path and the arguments stay empty.
  line += L"a";
  CommandLineParts parts = SplitCommandLine(line.c_str(), image.c_str());
  EXPECT_EQ(parts.executablePath, image);
  EXPECT_EQ(parts.arguments, L"");
}

TEST_F(ProcessInfoTest, WithoutAnImagePathTheProgramIsFoundOnTheSearchPath) {
  struct Case {
    const wchar_t* commandLine;
    const wchar_t* executable;
    const wchar_t* arguments;
  } cases[] = {
      {L"powershell -NoProfile -File x.ps1", kPowerShell, L"-NoProfile -File x.ps1"},
      {L"\"powershell.exe\"   -c 1", kPowerShell, L"-c 1"},
      {L"\"C:\\No Such\\x.exe\" a b", L"C:\\No Such\\x.exe", L"a b"},
      {L"\"C:\\No Such\\x.exe a b", L"C:\\No", L"Such\\x.exe a b"},
      {L"nosuchprogram", L"nosuchprogram", L""},
      {L"nosuchprogram  a b", L"nosuchprogram", L"a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kq::text::to_utf8(c.commandLine));
    CommandLineParts parts;
    // ParseCommandLine works without an image path. A quoted path is taken whole even if it does
    // not exist. An unclosed quote loses the quote and splits at the first blank ("C:\No"). A name
    // that cannot be resolved is kept as written.
    parts.ParseCommandLine(c.commandLine);
    EXPECT_EQ(parts.executablePath, c.executable);
    EXPECT_EQ(parts.arguments, c.arguments);
  }
}

TEST_F(ProcessInfoTest, ProgramNamesResolveWithinTheirLimits) {
  std::wstring found;
  EXPECT_TRUE(ResolveExecutablePath(L"powershell", found));
  EXPECT_EQ(found, kPowerShell);
  EXPECT_TRUE(ResolveExecutablePath(kOneDrive, found));
  EXPECT_EQ(found, kOneDrive);
  // A full path that does not exist fails instead of being echoed back.
  EXPECT_FALSE(ResolveExecutablePath(L"C:\\Users\\kqUser\\nothing.exe", found));
  // A 259-character file name (255 'a's plus ".exe") and a MAX_PATH-long name are both refused.
  EXPECT_FALSE(ResolveExecutablePath(std::wstring(255, L'a') + L".exe", found));
  EXPECT_FALSE(ResolveExecutablePath(std::wstring(MAX_PATH, L'a'), found));

  std::wstring text = L"\\SystemRoot\\System32\\drivers\\x.sys";
  ReplaceSystemRootPrefix(text);
  EXPECT_EQ(text, L"C:\\Windows\\System32\\drivers\\x.sys");
  // Only the exact "\SystemRoot\" prefix is replaced. "\SystemRootX" is left alone.
  text = L"\\SystemRootX\\a";
  ReplaceSystemRootPrefix(text);
  EXPECT_EQ(text, L"\\SystemRootX\\a");
  // Only blanks are trimmed. The tab and everything after it stay.
  text = L"  \t a";
  TrimLeadingSpaces(text);
  EXPECT_EQ(text, L"\t a");
}

}  // namespace
