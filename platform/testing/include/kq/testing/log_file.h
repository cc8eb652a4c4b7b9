// Reading a log file the journal wrote, for tests that check what a program logged.
#pragma once
#include <string>
#include <vector>

namespace kq::testing {

// The texts of the file's lines behind their time stamp and thread id ("<level> <tag>:
// <text>" for the framework's log); lines in any other layout are left out, and a missing
// file has none.
std::vector<std::string> log_texts(const std::string& host_path);

}  // namespace kq::testing
