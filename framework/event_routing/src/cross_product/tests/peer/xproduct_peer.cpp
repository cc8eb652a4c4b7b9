// xproduct_peer <product id>: another product of the maker on the machine. It registers
// through the cross-product module and opens its public endpoint, then reports what
// reaches it from other products, one line each:
//   event <name> <text>        a "public.*" event that came in through its endpoint, in
//                              the order they arrived
//   request <name>             a "public.*" request that came in (answered "answer:<pid>")
//   snowball <name>            a snowball that came in (its first holder gets "+<id>")
// Commands on its standard input: "raise <name> <text>" raises a local "public.*" event
// (which the module forwards), "products" prints "products <id>,...", "release" ends the
// request "public.hang" that blocks until then. It ends with its standard input.
#include <unistd.h>
#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "event_routing/requests.h"
#include "event_routing/routing_module.h"
#include "event_routing/src/cross_product/cross_product.h"
#include "lifetime/main_at_exit.h"
#include "serialization/data_holders.h"
#include "utils/string_conv.h"

namespace {

namespace er = tyk::event_routing;
namespace ser = tyk::serialization;

std::mutex g_print_lock;
void say(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_print_lock);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string text_of(const er::data_holder& data) {
  auto* text = ser::data_of<ser::string_data_t>(data.get());
  return text ? *text->Value() : "-";
}

bool arrived(const er::routing_parameters& parameters) {
  return parameters.count(tyk::event_routing::rpc::receiver_endpoint_parameter) != 0;
}

std::mutex g_hang_lock;
std::condition_variable g_hang_changed;
bool g_released = false;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string id = argv[1];
  int status = 0;
  {
    er::registration_handle event_handle, request_handle, snowball_handle;
    // Through a queue of its own: the lines come in the order the events arrived (the
    // router's workers alone would print them in any order).
    er::GetEventRouting()->Subscribe(
        event_handle, er::create_subscription_context(), "public.*", {},
        [](const std::string& name, const er::data_holder& data, const er::routing_parameters& parameters) {
          if (arrived(parameters)) say("event " + name + " " + text_of(data));
        },
        "xproduct_peer");
    er::get_router()->Register(
        request_handle, "public.*", 1,
        [](const std::string& name, const er::data_holder&, er::mutable_data_holder& output, er::mutable_data_holder&,
           const er::routing_parameters& parameters) {
          if (!arrived(parameters)) return false;
          say("request " + name);
          if (name == "public.hang") {
            std::unique_lock<std::mutex> hold(g_hang_lock);
            g_hang_changed.wait(hold, [] { return g_released; });
          }
          output = ser::make_string_data_holder("answer:" + std::to_string(getpid()));
          return true;
        },
        "xproduct_peer");
    er::get_snowball_router()->Register(
        snowball_handle, "public.*",
        [id](const std::string& name, const er::data_holder&, er::mutable_data_holder& first, er::mutable_data_holder&,
             const er::routing_parameters& parameters) {
          if (!arrived(parameters)) return;
          say("snowball " + name);
          first = ser::make_string_data_holder(text_of(first) + "+" + id);
        },
        "xproduct_peer");
    try {
      tyk::cross_product::detail::cross_product_module()->InitPublicRpc(to_wide(id), [](unsigned long) { return true; });
    } catch (const std::exception& e) {
      say(std::string("error ") + e.what());
      return 1;
    }
    say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string command, name, text;
      words >> command >> name >> text;
      if (command == "raise") {
        er::RaiseEvent(name, ser::make_string_data_holder(std::string(text)), {});
      } else if (command == "products") {
        std::set<std::wstring> products;
        tyk::cross_product::detail::cross_product_module()->GetProducts(products);
        std::string listed;
        for (const std::wstring& product : products) listed += (listed.empty() ? "" : ",") + to_narrow(product);
        say("products " + listed);
      } else if (command == "release") {
        std::lock_guard<std::mutex> hold(g_hang_lock);
        g_released = true;
        g_hang_changed.notify_all();
      }
    }
    tyk::cross_product::detail::cross_product_module()->UninitPublicRpc();
  }
  // As the program's main does: the module ends here and removes the registration.
  tyk::main::impl::run_at_exit_actions();
  return status;
}
