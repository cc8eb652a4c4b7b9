// The internet as the network engine's own connectivity checker finds it, staged on loopback
// for a test's machine: a probe server that answers "/ncc.txt" as the internet does, the
// checker's settings naming only that server and loopback ping targets, and the probe's host
// name in the machine's hosts file. An adapter put on 127.0.0.x/8 behind 127.0.0.254 then
// reaches the internet; the checker probes from the adapter's own address.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "kq/testing/net/http_server.h"

namespace kq::testing::net {

class LoopbackInternet {
 public:
  static constexpr char kProbeHost[] = "ncc.test.example";

  // The probe server, answering from now on.
  LoopbackInternet();

  // Writes the checker's settings and the hosts file on the machine this process is pointed
  // at (after MachineTest::SetUp); false when a setting could not be written.
  bool stage_probe() const;
  // stage_probe(), then the default image's Wi-Fi moved from its home router onto loopback
  // (127.0.0.23, default route metric 0): the whole machine is on the internet.
  bool put_machine_online() const;
  // The adapter up on `address`/8 behind 127.0.0.254 (a resolved gateway) with a default route.
  static void put_loopback_adapter(uint64_t luid, const char* address, unsigned metric);

  // How many probes came from `peer` (an address text).
  size_t probes_from(const std::string& peer) const;

 private:
  HttpServer server_;
};

}  // namespace kq::testing::net
