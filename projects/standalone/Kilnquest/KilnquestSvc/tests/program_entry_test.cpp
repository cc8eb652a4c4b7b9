// The command line as the entry reads it: the part behind the program name, and the
// /visualEffects mask.
#include <gtest/gtest.h>

#include <stdexcept>
#include <cwchar>
#include <string>

#include "program_entry.h"

namespace {

// The expected masks match base-10 strtoul: blanks before the number are skipped and a sign is
// taken, so "-1" wraps to 0xFFFFFFFF. Reading stops at the first non-digit, so "7 and more" gives
// 7 and "0x10" gives 0. Leading zeros do not count toward the 32-bit limit.
TEST(ProgramEntry, TheMaskIsReadAsTheRuntimeReadsAnUnsignedNumber) {
  struct Case {
    const wchar_t* text;
    DWORD mask;
  } cases[] = {
      {L"3", 3},           {L"  \t42", 42},          {L"131071", 0x1FFFF}, {L"7 and more", 7},
      {L"+5", 5},          {L"-1", 0xFFFFFFFF},      {L"0x10", 0},         {L"4294967295", 0xFFFFFFFF},
      {L"0000000000012", 12},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseVisualEffectsMask(c.text), c.mask);
}

// Text with no leading digit must throw invalid_argument whose message contains "is not a decimal
// number". Values above 4294967295 must throw out_of_range with the exact message, which quotes
// the input; the input is narrowed to bytes one character at a time, which holds for these ASCII
// inputs.
TEST(ProgramEntry, AMaskThatIsNoNumberOrTooLargeIsRefusedByName) {
  for (const wchar_t* text : {L"", L"  ", L"abc", L"-", L"/d"}) {
    try {
      ParseVisualEffectsMask(text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("is not a decimal number"), std::string::npos) << e.what();
    }
  }
  for (const wchar_t* text : {L"4294967296", L"99999999999999999999999"}) {
    try {
      ParseVisualEffectsMask(text);
      ADD_FAILURE() << "accepted";
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()), "/visualEffects: the mask \"" + std::string(text, text + std::wcslen(text)) +
                                           "\" does not fit in 32 bits");
    }
  }
}

// A quoted program path keeps its inner spaces, blanks after an unquoted name are skipped, and a
// name alone or a null line gives an empty string rather than null.
TEST(ProgramEntry, TheTailIsWhatFollowsTheProgramName) {
  EXPECT_STREQ(CommandLineTail(L"\"C:\\Program Files (x86)\\K\\KilnquestSvc.exe\" /runasapp /x"), L"/runasapp /x");
  EXPECT_STREQ(CommandLineTail(L"KilnquestSvc.exe   /uninstall"), L"/uninstall");
  EXPECT_STREQ(CommandLineTail(L"\"C:\\K\\KilnquestSvc.exe\""), L"");
  EXPECT_STREQ(CommandLineTail(L"KilnquestSvc.exe"), L"");
  EXPECT_STREQ(CommandLineTail(nullptr), L"");
}

}  // namespace
