// A machine and a program of it that plays the service's side of an RPC benchmark, for
// the whole run: started from the product's folder, ready once it prints "ready".
#pragma once
#include <json/value.h>

#include <memory>
#include <string>

#include "event_routing/routing_module.h"
#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"

namespace kq_bench {

struct ServicePeer {
  // `image`: the machine's image overrides; `program`: the peer's executable.
  ServicePeer(const Json::Value& image, const std::string& program) : machine(image), process(program, {}) {
    std::string line;
    ready = process.read_line(&line, 60000) && line == "ready";
    module = tyk::event_routing::rpc::detail::rpc_module();
  }
  kq::testing::TempMachine machine;
  kq::testing::HostProcess process;
  bool ready = false;
  std::shared_ptr<tyk::event_routing::rpc::IModule> module;
};

}  // namespace kq_bench
