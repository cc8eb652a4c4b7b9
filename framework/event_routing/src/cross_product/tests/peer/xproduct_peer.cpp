// xproduct_peer <product id>: another product of the maker on the machine. It registers
// through the cross-product module and opens its public endpoint, then reports what
// reaches it from other products, one line each:
//   event <name> <text>        a "public.*" event that came in through its endpoint, in
//                              the order they arrived
//   request <name>             a "public.*" request that came in (answered "answer:<pid>")
//   request <name> <data>      one of its own product-parameters requests
//                              ("public.<id>.ppprovider.<request>"), its data as JSON
//   snowball <name>            a snowball that came in (its first holder gets "+<id>")
// Commands on its standard input: "raise <name> <text>" raises a local "public.*" event
// (which the module forwards), "products" prints "products <id>,...", "release" ends the
// requests that block until then ("public.hang" and the silent ones below). It ends
// with its standard input.
// Its product-parameters requests (GetJson, GetOpmJson, GetGPB2) answer what the test
// gives, "pp <request> <answer>" (printed back as "pp <request> set"):
//   json <value>    that JSON value          bytes <hex>   those bytes ("-": none)
//   none            no handler takes it      silent        no answer until "release"
// Until told, none. "ask <product> <request> <data>" sends another product's public
// product-parameters request with the JSON data (GetGPB2: the pair [element, [tags]])
// and prints "answer <JSON>" (GetGPB2: "answer <hex>") or "failed <text>".
#include <unistd.h>
#include <windows.h>

#include <json/reader.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "event_routing/requests.h"
#include "event_routing/routing_module.h"
#include "event_routing/src/cross_product/cross_product.h"
#include "lifetime/main_at_exit.h"
#include "serialization/data_holders.h"
#include "utils/hex.h"
#include "utils/json_helpers.h"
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

void wait_for_release() {
  std::unique_lock<std::mutex> hold(g_hang_lock);
  g_hang_changed.wait(hold, [] { return g_released; });
}

void release() {
  std::lock_guard<std::mutex> hold(g_hang_lock);
  g_released = true;
  g_hang_changed.notify_all();
}

Json::Value parse(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  Json::CharReaderBuilder reader;
  std::string errors;
  if (!Json::parseFromStream(reader, in, &value, &errors)) throw std::invalid_argument("no JSON: " + text);
  return value;
}

std::string hex(const std::vector<unsigned char>& bytes) {
  return bytes.empty() ? "-" : to_narrow(tyk::hex_digits(bytes.data(), bytes.size(), true));
}

std::vector<unsigned char> unhex(const std::string& text) {
  if (text == "-") return {};
  std::vector<uint8_t> bytes = hex_to_bytes(to_wide(text));
  return {bytes.begin(), bytes.end()};
}

// What the product-parameters requests answer, by request ("GetJson", ...).
struct Answer {
  std::string kind = "none";
  std::string value;
};
std::mutex g_answers_lock;
std::map<std::string, Answer> g_answers;

std::string data_text(const er::data_holder& data) {
  if (const ser::pair_value* pair = ser::data_to_pair(data)) return tyk::json::to_compact_string(ser::ToJson(*pair));
  Json::Value buffer;
  const Json::Value* json = er::data_as_json(data, buffer, {});
  return json ? tyk::json::to_compact_string(*json) : "-";
}

// One of this product's own product-parameters requests.
bool answer_parameters(const std::string& request, const std::string& name, const er::data_holder& data,
                       er::mutable_data_holder& output) {
  say("request " + name + " " + data_text(data));
  Answer answer;
  {
    std::lock_guard<std::mutex> hold(g_answers_lock);
    answer = g_answers[request];
  }
  if (answer.kind == "silent") {
    wait_for_release();
    return false;
  }
  if (answer.kind == "json") {
    output = ser::make_json_data_holder(parse(answer.value));
    return true;
  }
  if (answer.kind == "bytes") {
    output = ser::make_blob_data_holder(unhex(answer.value));
    return true;
  }
  return false;
}

void ask(const std::string& product, const std::string& request, const std::string& data) {
  const std::string name = "public." + product + ".ppprovider." + request;
  try {
    if (request == "GetGPB2") {
      ser::pair_value pair;
      ser::FromJson(parse(data), pair);
      say("answer " + hex(er::SendBinaryRequest(name, std::move(pair), {})));
      return;
    }
    Json::Value output, error;
    er::SendJsonRequest(name, parse(data), output, error, {});
    say("answer " + tyk::json::to_compact_string(output));
  } catch (const std::exception& e) {
    say(std::string("failed ") + e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string id = argv[1];
  const std::string own_parameters = "public." + id + ".ppprovider.";
  int status = 0;
  {
    // The pair of the GetGPB2 request arrives as its own data type.
    ser::RegisterDataType<ser::pair_data_t>();
    ser::RegisterDataType<ser::blob_data_t>();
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
        [&own_parameters](const std::string& name, const er::data_holder& data, er::mutable_data_holder& output,
                          er::mutable_data_holder&, const er::routing_parameters& parameters) {
          if (!arrived(parameters)) return false;
          // Another product's parameters are not this one's to answer.
          if (name.find(".ppprovider.") != std::string::npos)
            return name.rfind(own_parameters, 0) == 0 &&
                   answer_parameters(name.substr(own_parameters.size()), name, data, output);
          say("request " + name);
          if (name == "public.hang") wait_for_release();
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
        release();
      } else if (command == "pp") {
        Answer answer{text, ""};
        std::getline(words >> std::ws, answer.value);
        {
          std::lock_guard<std::mutex> hold(g_answers_lock);
          g_answers[name] = answer;
        }
        say("pp " + name + " set");
      } else if (command == "ask") {
        std::string data;
        std::getline(words >> std::ws, data);
        ask(name, text, data);
      }
    }
    // Nothing waits past the end.
    release();
    tyk::cross_product::detail::cross_product_module()->UninitPublicRpc();
  }
  // As the program's main does: the module ends here and removes the registration.
  tyk::main::impl::run_at_exit_actions();
  return status;
}
