// kqctl as the user interface, from a test's side: its command line, the reply of a
// call, and what a listening kqctl prints.
#pragma once
#include <json/value.h>

#include <memory>
#include <string>

#include "kq/testing/host_process.h"

namespace kq_service_testing {

// The text as one argument of the command line (single-quoted for the shell).
std::string quoted(const std::string& text);

// The last JSON line of kqctl's output, the reply of a call; null when there is none.
Json::Value last_json_line(const std::string& output);

// kqctl listening as the user interface of the session to what matches the pattern,
// answering requests with `answer` when there is one.
std::unique_ptr<kq::testing::HostProcess> listen(int session, const std::string& pattern,
                                                 const std::string& answer = "");

// The next JSON line a listening kqctl printed; null at its end or after timeout_ms.
Json::Value next_json_line(kq::testing::HostProcess& ui, int timeout_ms);

// The user interface's endpoint of the session listens on the machine at machine_root
// (its socket is put in place once it does).
bool ui_endpoint_listening(const std::string& machine_root, int session);

// The service says it has started: it answers "app.utils.IsServiceInitialized" with
// true (once its run is over), asked with kqctl until timeout_ms passes or its process
// ends. RUNNING and any one component's log line come before that.
bool service_initialized(int timeout_ms = 60000);

// The running service's network engine answers that the machine reaches the internet
// (IPv4 connectivity 500), asked with kqctl until timeout_ms passes: its connectivity
// check of a machine staged online (kq::testing::net::LoopbackInternet) is done.
bool engine_on_internet(int timeout_ms = 30000);

}  // namespace kq_service_testing
