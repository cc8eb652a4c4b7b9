// "kqmachine net": the machine's network as the IP Helper shows it (kq/machine/network.h).
#include <json/reader.h>
#include <json/writer.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "commands.h"
#include "kq/machine/machine.h"
#include "kq/machine/network.h"
#include "kq/machine/text.h"

namespace kqmachine {

namespace {

int usage() {
  std::fputs(
      "usage: kqmachine net [show] | source [simulated|host] | adapter|route|neighbour put|remove <json> |\n"
      "       fail <function> <code> [count]\n"
      "  show                    the network document (adapters, routes, neighbours, faults)\n"
      "  source [simulated|host] shows or switches the source: host is this computer's own network, read\n"
      "                          through rtnetlink and never changed (the simulated one comes back as it was)\n"
      "  adapter put <json>      merges the members into the adapter of that \"luid\" (or adds it)\n"
      "  adapter remove <luid>   takes the adapter away\n"
      "  route put|remove <json>     {\"adapter\": luid, \"destination\": \"0.0.0.0/0\", \"next_hop\": .., \"metric\": ..}\n"
      "  neighbour put|remove <json> {\"adapter\": luid, \"address\": .., \"mac\": .., \"state\": .., \"delay_ms\": ..}\n"
      "  fail <function> <code> [count]  the next count calls (default every call; 0 stops) fail with code\n",
      stderr);
  return 2;
}

Json::Value parse(const std::wstring& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  std::istringstream in(kq::text::to_utf8(text));
  if (!Json::parseFromStream(b, in, &v, &errors)) throw std::invalid_argument("not JSON: " + errors);
  return v;
}

}  // namespace

int net_command(const Args& args) {
  namespace network = kq::machine::network;
  if (args.empty() || (args.size() == 1 && args[0] == L"show")) {
    network::refresh_host();
    std::printf("%s", network::document(kq::machine::db()).toStyledString().c_str());
    return 0;
  }
  if (args.size() == 1 && args[0] == L"source") {
    std::printf("%s\n", network::source(kq::machine::db()).c_str());
    return 0;
  }
  if (args.size() == 2 && args[0] == L"source") {
    network::set_source(kq::text::to_utf8(args[1]));
    return 0;
  }
  if (args.size() == 3 && args[0] == L"adapter" && args[1] == L"put") {
    network::put_adapter(parse(args[2]));
    return 0;
  }
  if (args.size() == 3 && args[0] == L"adapter" && args[1] == L"remove")
    return network::remove_adapter(std::stoull(kq::text::to_utf8(args[2]))) ? 0 : 1;
  if (args.size() == 3 && args[0] == L"route" && args[1] == L"put") {
    network::put_route(parse(args[2]));
    return 0;
  }
  if (args.size() == 3 && args[0] == L"route" && args[1] == L"remove") return network::remove_route(parse(args[2])) ? 0 : 1;
  if (args.size() == 3 && args[0] == L"neighbour" && args[1] == L"put") {
    network::put_neighbour(parse(args[2]));
    return 0;
  }
  if (args.size() == 3 && args[0] == L"neighbour" && args[1] == L"remove")
    return network::remove_neighbour(parse(args[2])) ? 0 : 1;
  if ((args.size() == 3 || args.size() == 4) && args[0] == L"fail") {
    network::set_fault(kq::text::to_utf8(args[1]), static_cast<uint32_t>(std::stoul(kq::text::to_utf8(args[2]))),
                       args.size() == 4 ? std::stoi(kq::text::to_utf8(args[3])) : -1);
    return 0;
  }
  return usage();
}

}  // namespace kqmachine
