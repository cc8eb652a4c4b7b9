#include "kq/testing/log_file.h"

#include <fstream>
#include <regex>

namespace kq::testing {

std::vector<std::string> log_texts(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  const std::regex layout(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d{8}\] (.*)\r)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, layout)) lines.push_back(m[1]);
  }
  return lines;
}

}  // namespace kq::testing
