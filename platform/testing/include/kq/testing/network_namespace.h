// Tests of the host's own network run in a network namespace made for them, so they may
// add links, addresses and routes without touching the computer's: the test runs again
// in a child process (this program, this test only) that a new network namespace holds
// from its start, with no link but a loopback that is down. Where the kernel refuses that
// (without root), the namespace lies in a user namespace of the child's own, this user
// mapped to itself, where the child has the network's capabilities (CAP_NET_ADMIN,
// CAP_NET_RAW, CAP_NET_BIND_SERVICE) and no other: files are met as this user meets them.
// In a test body:
//
//   KQ_IN_OWN_NETWORK_NAMESPACE();
//
// runs the rest of the body in that child. The caller reports the child's outcome: its
// failure with its output, or a skip with the reason where no namespace can be made either
// way (or the child skipped).
#pragma once
#include <gtest/gtest.h>

#include <string>

namespace kq::testing {

// True in the child that runs the test in its own namespace.
bool in_own_network_namespace();

struct NamespaceRun {
  bool made = false;    // false: no namespace could be made (output says why)
  bool skipped = false; // the child skipped the test
  int status = -1;      // the child's exit status
  std::string output;   // its standard output and error
};
NamespaceRun run_in_own_network_namespace();

// Runs iproute2's `ip <arguments>`: its exit status (127 without the program), its
// standard output and error in *output.
int run_ip(const std::string& arguments, std::string* output = nullptr);
// The same as an assertion: success, or a failure that shows the command and its output.
::testing::AssertionResult ip(const std::string& arguments);
// Adds (or removes) an IPv4 address of a link through the kernel's routing socket, in this
// process: a change as quick as the kernel makes it, where `ip` would start two programs.
::testing::AssertionResult change_ipv4_address(bool add, const std::string& device, const std::string& address,
                                               int prefix);

}  // namespace kq::testing

#define KQ_IN_OWN_NETWORK_NAMESPACE()                                         \
  do {                                                                        \
    if (!::kq::testing::in_own_network_namespace()) {                         \
      const ::kq::testing::NamespaceRun kq_run_ = ::kq::testing::run_in_own_network_namespace(); \
      if (!kq_run_.made || kq_run_.skipped) GTEST_SKIP() << kq_run_.output;   \
      EXPECT_EQ(kq_run_.status, 0) << kq_run_.output;                         \
      return;                                                                 \
    }                                                                         \
  } while (false)
