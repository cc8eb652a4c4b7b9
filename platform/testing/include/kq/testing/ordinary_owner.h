// Root passes every permission check of the host, so a test run as root never meets what
// an ordinary owner of the files meets (a user extended attribute refused on a file it
// cannot write, a folder without write bits that keeps its files). This runs a test step
// on a thread of its own without root's powers over files: capabilities are a thread's
// own, so the rest of the process keeps them.
#pragma once
#include <functional>
#include <string>

namespace kq::testing {

// Runs `body` on a new thread without CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and CAP_FOWNER
// in its effective set, and waits for it. As any other user it runs as it is. False, with
// *why, where the thread's capabilities could not be changed (body not run).
bool as_ordinary_owner(const std::function<void()>& body, std::string* why);

}  // namespace kq::testing
