// The message state file: its folder, its format, what a reload gives back, and a writer
// killed while it saves.
#include <signal.h>

#include <string>

#include "opm_fixture.h"
#include "state_accessor.h"
#include "utils/string_conv.h"

namespace {

// Creating an accessor is what makes this folder: the first test requires it absent beforehand and
// compares its descriptor afterwards.
constexpr wchar_t kOpmFolder[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\opm";
// Every accessor built by make() reads and writes this one file, so separate instances see each
// other's saves, and tests write it directly to feed a load.
constexpr wchar_t kStateFile[] = L"C:\\ProgramData\\Zentu Software\\Kilnquest\\opm\\zentu_kqmsg_state.ini";
// Compared with the whole captured output of the security tool, trailing newline included, for
// both the folder and the file.
constexpr char kGuarded[] = "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x0;;;BU)\n";

// UTF-16LE bytes of ASCII text.
std::string utf16(const std::string& text) {
  std::string out;
  // Each char is followed by a zero byte, so only ASCII text converts correctly; "ab" becomes 'a',
  // '\0', 'b', '\0'. Callers prefix the "\xFF\xFE" byte-order mark themselves.
  for (char c : text) out += {c, '\0'};
  return out;
}

class StateFile : public opm_test::OpmTest {
 protected:
  static std::shared_ptr<tyk::opm::state_accessor_intf> make() {
    // All accessors use the same product name, which is why two instances in one test share the
    // same state file.
    return tyk::opm::state_accessor::factory().create(L"zentu_kq", nullptr);
  }
  std::string descriptor(const std::wstring& path) const {
    std::string out;
    // The path is narrowed and single-quoted for the tool's command line.
    run_tool("kqmachine security '" + to_narrow(path) + "'", &out);
    return out;
  }
  static std::wstring value_of(tyk::opm::state_accessor_intf& state, const std::wstring& id, unsigned data_id) {
    std::wstring value;
    // A failed lookup becomes "(none)", so a missing value cannot pass as an empty string in a
    // comparison.
    return state.get_value(id, data_id, value) ? value : L"(none)";
  }
};

TEST_F(StateFile, AFreshMachineGetsAGuardedFolderAndAUtf16File) {
  ASSERT_EQ(GetFileAttributesW(kOpmFolder), INVALID_FILE_ATTRIBUTES);
  auto state = make();
  EXPECT_EQ(descriptor(kOpmFolder), kGuarded);
  // No file exists yet, so the load logs "no records".
  state->load();
  EXPECT_TRUE(has_logged("0 state: Load data from state accessor - no records."));
  // The flag false stores the text as given; the next test shows that true writes it behind a
  // "_b64_" prefix.
  state->set_value(L"m1", 100, L"3", false);
  state->save();
  // Each message id becomes a section "msg-" plus the id, and each data id a key, in UTF-16LE with
  // CRLF line ends after the byte-order mark.
  EXPECT_EQ(file_content(kStateFile), "\xFF\xFE" + utf16("\r\n[msg-m1]\r\n100=3\r\n"));
  EXPECT_EQ(descriptor(kStateFile), kGuarded);
  EXPECT_TRUE(has_logged("0 state: Save data to state accessor succeeded."));
}

TEST_F(StateFile, AReloadGivesBackEveryValueWithItsEncoding) {
  const std::wstring context = L"{\"event\":\"a=b\\nc\",\"name\":\"\u00e9t\u00e9 \u2603\"}";
  {
    auto state = make();
    // The context holds a newline, an equals sign and non-ASCII characters, none of which could
    // stand plainly in an ini line, so it is saved encoded.
    state->set_value(L"m1", 108, context, true);
    state->set_value(L"m1", 99, L"plain", false);
    state->set_value(L"promo.spring", 100, L"2", false);  // a dotted id nests sections in the file
    state->set_common_value(7, L"x=y", true);
    // An empty common value is written as "8=" and still counts as present after the reload.
    state->set_common_value(8, L"", false);
    state->save();
  }
  // Kept to measure the growth of the file after the next save.
  std::string file = file_content(kStateFile);
  // Both keys of "m1" must sit next to each other, with 108 before 99.
  EXPECT_NE(file.find(utf16("108=_b64_eyJldmVudCI6ImE9YlxuYyIsIm5hbWUiOiLDqXTDqSDimIMifQ==\r\n99=plain\r\n")),
            std::string::npos);
  EXPECT_NE(file.find(utf16("[commons]\r\n7=_b64_eD15\r\n8=\r\n")), std::string::npos);

  auto state = make();
  state->load();
  // The dotted id comes back as one message id.
  EXPECT_EQ(state->get_message_ids(), (std::set<std::wstring>{L"m1", L"promo.spring"}));
  EXPECT_EQ(value_of(*state, L"m1", 108), context);
  EXPECT_EQ(value_of(*state, L"m1", 99), L"plain");
  EXPECT_EQ(value_of(*state, L"promo.spring", 100), L"2");
  std::wstring common;
  EXPECT_TRUE(state->get_common_value(7, common));
  EXPECT_EQ(common, L"x=y");
  EXPECT_TRUE(state->has_common_value(8));
  // The flags came back too: a save writes the encoded values encoded again.
  state->set_value(L"m2", 100, L"1", false);
  state->save();
  // Had the encode flags been lost on reload, the rewritten 108 and 7 lines would be plain text of
  // a different length; the only growth allowed is the new "m2" section.
  EXPECT_EQ(file_content(kStateFile).size(), file.size() + utf16("\r\n[msg-m2]\r\n100=1\r\n").size());
}

TEST_F(StateFile, OnlyChangesAreSavedAndOnlyTheFirstSuccessfulLoadReads) {
  auto state = make();
  state->set_value(L"m1", 100, L"1", false);
  state->save();
  // The file is replaced behind the accessor's back to see whether the next save touches it.
  write_file(kStateFile, "\xFF\xFE" + utf16("\r\n[msg-other]\r\n100=9\r\n"));
  state->save();  // nothing changed since the last save
  // The outside content survives: a save with no change since the last one writes nothing.
  EXPECT_EQ(file_content(kStateFile), "\xFF\xFE" + utf16("\r\n[msg-other]\r\n100=9\r\n"));
  state->set_value(L"m1", 100, L"1", false);  // the same value again is a change
  state->save();
  // A save rewrites the whole file from memory and drops the outside "other" section.
  EXPECT_EQ(file_content(kStateFile), "\xFF\xFE" + utf16("\r\n[msg-m1]\r\n100=1\r\n"));

  auto other = make();
  other->load();
  // After this first successful load, the file is changed so the second load can be told apart.
  write_file(kStateFile, "\xFF\xFE" + utf16("\r\n[msg-late]\r\n100=2\r\n"));
  other->load();  // loaded once already
  // Only "m1" from the first load: "late" was not read.
  EXPECT_EQ(other->get_message_ids(), std::set<std::wstring>{L"m1"});

  // retain_messages drops the others, and the next save omits them.
  state->set_value(L"m2", 100, L"2", false);
  // Only "m2" is kept, so "m1" leaves memory and the file.
  state->retain_messages({L"m2"});
  state->save();
  EXPECT_EQ(file_content(kStateFile), "\xFF\xFE" + utf16("\r\n[msg-m2]\r\n100=2\r\n"));
}

TEST_F(StateFile, ALoadWithoutAFileIsRepeatedByTheNext) {
  auto reader = make();
  // No file exists, so this load finds nothing and does not count as the one load.
  reader->load();
  EXPECT_TRUE(reader->get_message_ids().empty());
  auto writer = make();
  writer->set_value(L"m1", 104, L"5", false);
  writer->save();
  // The repeated load reads what the other accessor saved.
  reader->load();
  EXPECT_EQ(value_of(*reader, L"m1", 104), L"5");
}

TEST_F(StateFile, BadKeysAndSectionsAreSkippedAndTheLoadCompletes) {
  // Only for its side effect of making the folder, so write_file can place the file there.
  make();  // the folder
  // Section names are matched by case, "msg-" has an empty id, and the keys of "msg-a" are text,
  // digits followed by letters, an overflowing number and a negative one.
  write_file(kStateFile, "\xFF\xFE" + utf16("\r\n[Commons]\r\n1=c\r\n[msg-]\r\n1=2\r\n"
                                            "[msg-a]\r\n7=ok\r\nx=1\r\n12abc=lead\r\n99999999999=big\r\n"
                                            "-1=minus\r\n[other]\r\n1=1\r\n"));
  auto state = make();
  state->load();
  EXPECT_EQ(value_of(*state, L"a", 7), L"ok");
  // "12abc" keeps its leading digits and becomes id 12.
  EXPECT_EQ(value_of(*state, L"a", 12), L"lead");
  // "-1" wraps to the largest unsigned id, while "99999999999" is refused, as the log lines below
  // show.
  EXPECT_EQ(value_of(*state, L"a", 0xFFFFFFFFu), L"minus");
  EXPECT_FALSE(state->has_common_value(1)) << "\"Commons\" is no commons section";
  // The empty id of "msg-" adds no message.
  EXPECT_EQ(state->get_message_ids(), std::set<std::wstring>{L"a"});
  for (const char* line :
       {"7 state: Invalid data id 'x' in section 'msg-a', skipped.",
        "7 state: Invalid data id '99999999999' in section 'msg-a', skipped.",
        "7 state: The message id is not defined correctly in section 'msg-'.", "5 state: Unknown section 'Commons'.",
        "5 state: Unknown section 'other'.", "0 state: Load data from state accessor."})
    EXPECT_TRUE(has_logged(line)) << line;
}

TEST_F(StateFile, IdsThatDifferOnlyInCaseKeepTheFirstOnesValues) {
  auto state = make();
  state->set_value(L"m1", 100, L"lower", false);
  // The second id differs from the first only by case.
  state->set_value(L"M1", 100, L"upper", false);
  state->set_value(L"M1", 101, L"first", false);
  state->save();
  // Only "M1" is written, with its own value and the later one, and "m1" is left out with a log
  // line.
  EXPECT_EQ(file_content(kStateFile), "\xFF\xFE" + utf16("\r\n[msg-M1]\r\n100=upper\r\n101=first\r\n"));
  EXPECT_TRUE(has_logged("5 state: Message id 'm1' differs from 'M1' only in case, its values are not saved."));
  auto reloaded = make();
  reloaded->load();
  EXPECT_EQ(reloaded->get_message_ids(), std::set<std::wstring>{L"M1"});
  // "upper", not "lower": no value of "m1" reached the file.
  EXPECT_EQ(value_of(*reloaded, L"M1", 100), L"upper");
}

TEST_F(StateFile, AWriterKilledWhileSavingLeavesAFileThatLoadsWhole) {
  // Each round kills the writer one completed save later than the round before.
  for (int kill = 0; kill < 3; ++kill) {
    SCOPED_TRACE(kill);
    auto writer = probe();
    // The child process is told to keep saving the state of this product.
    writer.write_line("state zentu_kq");
    std::string line;
    // Killed after a few saves, at whatever point of the next one it is.
    for (int saves = 0; saves < 2 + kill; ++saves) ASSERT_TRUE(writer.read_line(&line, 20000));
    // SIGKILL ends the writer without any cleanup, possibly in the middle of a write.
    writer.kill(SIGKILL);
    writer.wait();

    auto state = make();
    state->load();
    // 500 messages, each with data ids 100 to 104, must all be present: a file cut off or half
    // written would lose some.
    ASSERT_EQ(state->get_message_ids().size(), 500u);
    // One round's values, all of them.
    const std::wstring round = value_of(*state, L"message-0", 100);
    for (int message = 0; message < 500; ++message)
      for (unsigned data_id = 100; data_id < 105; ++data_id)
        ASSERT_EQ(value_of(*state, L"message-" + std::to_wstring(message), data_id), round)
            << message << " " << data_id;
  }
}

}  // namespace
