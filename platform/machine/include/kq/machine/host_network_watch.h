// Follows the host's own network as it changes. While any HostNetworkWatch of a process
// lives (an IP Helper change registration, an advised Network List Manager sink) and the
// machine's network source is "host" (network.h), one thread of the process
// (kq-host-net) listens to the host's rtnetlink multicast groups of links, addresses,
// routes and neighbours, and on each burst of messages brings the machine up to date
// (network::refresh_host, which logs what the IP Helper and the Network List Manager
// announce); a store that fails (the database busy, or refusing writes) is tried again
// after 50 ms, then after twice as long each time up to once a second, until it succeeds,
// with one line on standard error as it starts failing and one as it works again. No
// other timer, and nothing of the host is changed. The thread starts with the
// first holder, ends with the last, and follows kqmachine's source changes
// (facility.network rows).
#pragma once
#include <cstdint>

namespace kq::machine::network {

class HostNetworkWatch {
 public:
  HostNetworkWatch();
  ~HostNetworkWatch();
  HostNetworkWatch(const HostNetworkWatch&) = delete;
  HostNetworkWatch& operator=(const HostNetworkWatch&) = delete;

  // Whether this process listens to the host now (a holder, the host source, the socket
  // bound).
  static bool listening();
  // Whether it listens and has stored the host's network since it began to: every later
  // change reaches the machine's document through it (a failed store retried) and is
  // announced, so the process's queries may answer from the document.
  static bool following();
  // Whether it follows and its last store succeeded: the document holds what the host
  // had when its last messages were read (false while a failed store waits for its retry).
  static bool current();
  // How many stores of the host's network this process's watch has tried so far.
  static uint64_t stores_tried();
};

}  // namespace kq::machine::network
