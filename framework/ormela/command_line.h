// A command line for the installer and the installer service: an optional program,
// switches ("/name" or "/name:value") in the order they were added, then arguments.
// Not shared between threads.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tyk::ormela {

class CommandLine {
 public:
  CommandLine() = default;
  // Parses a command line: tokens are cut at runs of blanks, tabs and line breaks outside
  // double quotes; a double quote toggles quoting and is dropped, two in a row give one
  // literal quote. The first token is the program; a token starting with "/" or "--" is
  // a switch whose name runs up to the first "=" or ":" and whose value follows it; any
  // other token is an argument. A repeated switch (names compare without case) replaces
  // the value in place. An empty text gives an empty command line.
  explicit CommandLine(const std::wstring& text);

  // An empty text removes the program.
  void set_program(const std::wstring& program);
  const std::optional<std::wstring>& program() const { return program_; }
  // The value of a switch, appended with an empty value when it is not there yet.
  std::wstring& switch_value(const std::wstring& name);
  const std::vector<std::pair<std::wstring, std::wstring>>& switches() const { return switches_; }
  std::vector<std::wstring>& arguments() { return arguments_; }
  const std::vector<std::wstring>& arguments() const { return arguments_; }

  // The program (when asked for and present), then "/name[:value]" for every switch,
  // then the arguments, separated by blanks; every token has its double quotes doubled
  // and is enclosed in double quotes when it holds a blank, tab or line break.
  std::wstring to_string(bool with_program) const;

 private:
  std::optional<std::wstring> program_;
  std::vector<std::pair<std::wstring, std::wstring>> switches_;
  std::vector<std::wstring> arguments_;
};

}  // namespace tyk::ormela
