// Command lines of the installer programs: parsing, building and rendering.
#include <gtest/gtest.h>

#include "ormela/command_line.h"

namespace {

using tyk::ormela::CommandLine;
using Switches = std::vector<std::pair<std::wstring, std::wstring>>;
using Arguments = std::vector<std::wstring>;

TEST(CommandLineTest, ParsesAndRenders) {
  struct Case {
    const wchar_t* text;
    const wchar_t* program;  // null: none
    Switches switches;
    Arguments arguments;
    const wchar_t* rendered;  // with the program
  } cases[] = {
      {LR"("C:\Program Files\Zentu\ormela.exe" /wait /instop:update_configdef)", LR"(C:\Program Files\Zentu\ormela.exe)",
       {{L"wait", L""}, {L"instop", L"update_configdef"}}, {},
       LR"("C:\Program Files\Zentu\ormela.exe" /wait /instop:update_configdef)"},
      // "--" switches, "=" values; a repeated name (any case) replaces the value in place.
      {L"prenna.exe --lang=1036 /Silent /LANG:1049 extra", L"prenna.exe", {{L"lang", L"1049"}, {L"Silent", L""}},
       {L"extra"}, L"prenna.exe /lang:1049 /Silent extra"},
      // Quotes group blanks and are dropped; two in a row are one literal quote.
      {L"p \t\r\n\"two words\"  say\"\"hi\"\" \"/cfg:C:\\A B\"", L"p", {{L"cfg", L"C:\\A B"}},
       {L"two words", L"say\"hi\""}, L"p \"/cfg:C:\\A B\" \"two words\" say\"\"hi\"\""},
      {L"\"\" /x", L"\"", {{L"x", L""}}, {}, L"\"\" /x"},  // even where a token starts
      {L"", nullptr, {}, {}, L""},
  };
  for (const auto& c : cases) {
    CommandLine line(c.text);
    if (c.program) {
      ASSERT_TRUE(line.program().has_value()) << c.text;
      EXPECT_EQ(*line.program(), c.program);
    } else {
      EXPECT_FALSE(line.program().has_value()) << c.text;
    }
    EXPECT_EQ(line.switches(), c.switches) << c.text;
    EXPECT_EQ(line.arguments(), c.arguments) << c.text;
    EXPECT_EQ(line.to_string(true), c.rendered) << c.text;
    // What it renders parses to the same command line.
    CommandLine again(line.to_string(true));
    EXPECT_EQ(again.switches(), line.switches()) << c.text;
    EXPECT_EQ(again.arguments(), line.arguments()) << c.text;
  }
}

TEST(CommandLineTest, BuildsInTheOrderOfTheCalls) {
  CommandLine line(L"");
  line.switch_value(L"cfg");
  line.switch_value(L"slave") = L"zentu-av";
  line.switch_value(L"SILENT");
  line.switch_value(L"Slave") = L"zentu-kq";
  EXPECT_EQ(line.to_string(true), L"/cfg /slave:zentu-kq /SILENT");
  line.set_program(L"C:\\Program Files\\Common Files\\Zentu Software\\Prenna\\zentu-kq\\prenna.exe");
  EXPECT_EQ(line.to_string(true),
            L"\"C:\\Program Files\\Common Files\\Zentu Software\\Prenna\\zentu-kq\\prenna.exe\" /cfg /slave:zentu-kq /SILENT");
  EXPECT_EQ(line.to_string(false), L"/cfg /slave:zentu-kq /SILENT");
  line.set_program(L"");
  EXPECT_FALSE(line.program().has_value());
}

}  // namespace
