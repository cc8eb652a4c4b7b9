// A shell command run to its end, as a test runs a program of the build or of the host.
#pragma once
#include <string>

namespace kq::testing {

// Runs `command` through /bin/sh with its standard error joined to its standard output,
// which fills `output` (when given). Its exit status; -1 when it could not be started or
// did not exit (a signal ended it).
int run_command(const std::string& command, std::string* output = nullptr);

}  // namespace kq::testing
