// kqctl as the user interface, from a test's side: its command line, the reply of a
// call, and what a listening kqctl prints.
#pragma once
#include <json/value.h>

#include <string>

#include "kq/testing/host_process.h"

namespace kq_service_testing {

// The text as one argument of the command line (single-quoted for the shell).
std::string quoted(const std::string& text);

// The last JSON line of kqctl's output, the reply of a call; null when there is none.
Json::Value last_json_line(const std::string& output);

// The next JSON line a listening kqctl printed; null at its end or after timeout_ms.
Json::Value next_json_line(kq::testing::HostProcess& ui, int timeout_ms);

}  // namespace kq_service_testing
