// Fails when two sources that one unity batch compiles together define the same
// file-local name: there a call can bind to the other file's function unseen.
// Usage: unity_names <build folder>. The batches are CMake's own (Unity/unity_*.cxx).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "file_local_names.h"

namespace fs = std::filesystem;

namespace {

// Reads in binary mode so the text reaches the scanner byte for byte, with no newline translation.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: unity_names <build folder>\n";
    return 2;
  }
  const fs::path build = argv[1];
  std::error_code ec;
  if (!fs::is_directory(build, ec)) {
    std::cerr << "unity_names: " << build << " is no folder\n";
    return 2;
  }
  // regex_match must cover the whole file name, so "unity_0_cxx.cxx" counts but
  // "unity_0_cxx.cxx.o" does not.
  const std::regex batch_name(R"(unity_[0-9]+_cxx\.cxx)");
  const std::regex include_line(R"re(#include\s+"([^"]+)")re");
  // Caches each source's names, so a source that several batches include is scanned once; its size
  // is the count of distinct sources.
  std::map<std::string, std::set<std::string>> scanned;
  int batches = 0, clashes = 0;
  // The error_code overloads keep a walk failure from throwing; it ends the loop and is reported
  // after it.
  for (auto it = fs::recursive_directory_iterator(build, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    // Only batch files lying directly in a folder named Unity are checked.
    if (p.parent_path().filename() != "Unity" || !std::regex_match(p.filename().string(), batch_name)) continue;
    ++batches;
    // Built afresh for each batch, so names are compared only among sources compiled together.
    std::map<std::string, std::vector<std::string>> owners;  // name -> sources of this batch
    std::istringstream lines(read_all(p));
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, include_line)) continue;
      const std::string source = m[1];
      auto found = scanned.find(source);
      // The include path is opened as written, so a relative one resolves against the current
      // working folder.
      if (found == scanned.end()) found = scanned.emplace(source, kq::unity::file_local_names(read_all(source))).first;
      for (const auto& name : found->second) owners[name].push_back(source);
    }
    for (const auto& [name, sources] : owners) {
      if (sources.size() < 2) continue;
      ++clashes;
      std::cout << p.string() << ": \"" << name << "\" is file-local in";
      for (const auto& s : sources) std::cout << ' ' << s;
      std::cout << '\n';
    }
  }
  // A walk error gives exit code 2 even when clashes were already printed.
  if (ec) {
    std::cerr << "unity_names: " << ec.message() << '\n';
    return 2;
  }
  if (batches == 0) {
    std::cerr << "unity_names: no unity batch under " << build << '\n';
    return 2;
  }
  std::cout << batches << " batches, " << scanned.size() << " sources, " << clashes << " shared file-local names\n";
  // Exit code 0 means no shared names, 1 means some; usage and walk errors returned 2 earlier.
  return clashes == 0 ? 0 : 1;
}
