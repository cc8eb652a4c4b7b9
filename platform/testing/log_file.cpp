#include "kq/testing/log_file.h"

#include <cctype>
#include <fstream>

namespace kq::testing {

namespace {

// "YYYY-MM-DD hh:mm:ss.mmm [tttttttt] ": digits where the layout has '9'. Checked by hand:
// a regular expression recurses per character and a long line would overflow the stack.
constexpr char kLayout[] = "9999-99-99 99:99:99.999 [99999999] ";
constexpr size_t kPrefix = sizeof kLayout - 1;

bool has_layout(const std::string& line) {
  if (line.size() < kPrefix + 1 || line.back() != '\r') return false;
  for (size_t i = 0; i < kPrefix; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (kLayout[i] == '9' ? !std::isdigit(c) : c != static_cast<unsigned char>(kLayout[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> log_texts(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line))
    if (has_layout(line)) lines.push_back(line.substr(kPrefix, line.size() - kPrefix - 1));
  return lines;
}

}  // namespace kq::testing
