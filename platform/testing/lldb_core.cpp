#include "kq/testing/lldb_core.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

namespace kq::testing {

namespace {

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string run(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
  }
  return output;
}

uint64_t number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 0); }

}  // namespace

LldbCore open_with_lldb(const std::string& dump) {
  LldbCore core;
  if (std::system("command -v lldb >/dev/null 2>&1") != 0) {
    ADD_FAILURE() << "lldb is not installed: the Debian package lldb (scripts/setup.sh installs it) opens the "
                     "minidumps these tests check";
    return core;
  }
  // Its scripting support may complain on standard error; what it shows of the dump
  // comes on standard output.
  core.output = run("lldb --batch --no-lldbinit --core " + quoted(dump) +
                    " -o 'thread list' -o 'image list' -o 'bt 16' -o 'image lookup -a $pc' 2>/dev/null");
  static const std::regex loaded(R"(Core file '.*' \(x86_64\) was loaded)");
  static const std::regex thread(R"(^(\*| ) thread #\d+: tid = (0x[0-9a-fA-F]+|\d+), (0x[0-9a-fA-F]+)(.*)$)");
  static const std::regex image(R"(^\[\s*\d+\]\s+(?:\S+\s+)?(0x[0-9a-fA-F]+) (.*?)\s*$)");
  static const std::regex frame(R"(^\s*\*?\s*frame #\d+: (0x[0-9a-fA-F]+)(?: (\S+))?)");
  static const std::regex lookup(R"(^\s*Address: .*\((\S+?)\.\.\S* \+ (\d+)\))");
  core.opened = std::regex_search(core.output, loaded);
  std::istringstream lines(core.output);
  std::string line, command;
  while (std::getline(lines, line)) {
    if (line.rfind("(lldb) ", 0) == 0) {
      command = line.substr(7);
      continue;
    }
    std::smatch m;
    if (command == "thread list" && std::regex_match(line, m, thread)) {
      core.threads.push_back({number(m[2]), number(m[3]), m[1] == "*"});
      if (m[1] == "*") {
        const std::string rest = m[4];
        const size_t reason = rest.find("stop reason = ");
        if (reason != std::string::npos) core.stop_reason = rest.substr(reason + 14);
      }
    } else if (command == "image list" && std::regex_match(line, m, image)) {
      core.modules.push_back({number(m[1]), m[2]});
    } else if (command.rfind("bt", 0) == 0 && std::regex_search(line, m, frame)) {
      core.stack.push_back({number(m[1]), m[2]});
    } else if (command.rfind("image lookup", 0) == 0 && std::regex_search(line, m, lookup)) {
      core.top_module = m[1];
      core.top_offset = number(m[2]);
    }
  }
  return core;
}

std::vector<std::pair<uint64_t, uint64_t>> symbol_ranges(const std::string& elf, const std::string& name) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::istringstream lines(run("nm --defined-only -S " + quoted(elf) + " 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string address, size, kind, symbol;
    if (!(words >> address >> size >> kind >> symbol)) continue;
    if (symbol != name && symbol != name + ".cold") continue;
    const uint64_t start = std::strtoull(address.c_str(), nullptr, 16);
    ranges.emplace_back(start, start + std::strtoull(size.c_str(), nullptr, 16));
  }
  return ranges;
}

}  // namespace kq::testing
