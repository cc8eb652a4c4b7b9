// "kqmachine nlm": the networks of the Network List Manager (kq/machine/nlm.h).
#include <json/reader.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>

#include "commands.h"
#include "kq/machine/machine.h"
#include "kq/machine/nlm.h"
#include "kq/machine/text.h"

namespace kqmachine {

namespace {

namespace nlm = kq::machine::nlm;
using kq::text::to_utf8;

int usage() {
  std::fputs(
      "usage: kqmachine nlm [list] | show | add <name> [<json>] | put <json> | rename <id> <name> |\n"
      "                     category <id> <0|1|2> | remove <id> | fail <step> <code> [count] [hold]\n"
      "  list                   one line per network, then one per connection\n"
      "  show                   the whole document (networks and faults)\n"
      "  add <name> [<json>]    adds a network with that name and the members of the JSON; prints its id\n"
      "  put <json>             merges the members into the network of that \"id\" (or adds it)\n"
      "  rename, category       change a network as Windows' own settings would\n"
      "  remove <id>            the network is forgotten\n"
      "  fail <step> <code> [count] [hold]  the next count calls of the step (default every call; 0\n"
      "                         stops) fail with the HRESULT (0: succeed); hold: they wait until the fault goes\n",
      stderr);
  return 2;
}

Json::Value parse(const std::wstring& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  std::istringstream in(to_utf8(text));
  if (!Json::parseFromStream(b, in, &v, &errors)) throw std::invalid_argument("not JSON: " + errors);
  return v;
}

void print(const nlm::Network& n) {
  std::printf("%s name=\"%s\" category=%u connectivity=0x%x class=%u domain=%u connected=%d\n", to_utf8(n.id).c_str(),
              to_utf8(n.name).c_str(), n.category, n.connectivity, n.network_class, n.domain_type,
              n.is_connected() ? 1 : 0);
  for (const auto& k : n.connections)
    std::printf("  connection %s adapter=%s connectivity=0x%x domain=%u\n", to_utf8(k.id).c_str(),
                to_utf8(k.adapter).c_str(), k.connectivity, k.domain_type);
}

}  // namespace

int nlm_command(const Args& args) {
  if (args.empty() || (args.size() == 1 && args[0] == L"list")) {
    for (const auto& n : nlm::list(kq::machine::db())) print(n);
    return 0;
  }
  if (args.size() == 1 && args[0] == L"show") {
    std::printf("%s", nlm::document(kq::machine::db()).toStyledString().c_str());
    return 0;
  }
  if ((args.size() == 2 || args.size() == 3) && args[0] == L"add") {
    Json::Value network = args.size() == 3 ? parse(args[2]) : Json::Value(Json::objectValue);
    network["name"] = to_utf8(args[1]);
    std::printf("%s\n", to_utf8(nlm::put(network)).c_str());
    return 0;
  }
  if (args.size() == 2 && args[0] == L"put") {
    std::printf("%s\n", to_utf8(nlm::put(parse(args[1]))).c_str());
    return 0;
  }
  if (args.size() == 3 && args[0] == L"rename") return nlm::rename(args[1], args[2]) ? 0 : 1;
  if (args.size() == 3 && args[0] == L"category") {
    // Refused as `put` refuses a category out of range, with the same words.
    const std::string text = to_utf8(args[2]);
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
      throw std::invalid_argument(nlm::range_error("category", text, 0, 2));
    return nlm::set_category(args[1], static_cast<uint32_t>(std::stoul(text))) ? 0 : 1;
  }
  if (args.size() == 2 && args[0] == L"remove") return nlm::remove(args[1]) ? 0 : 1;
  if (args.size() >= 3 && args.size() <= 5 && args[0] == L"fail") {
    const bool hold = args.back() == L"hold";
    const size_t numbers = args.size() - (hold ? 1 : 0);
    if (numbers < 3) return usage();
    const auto code = static_cast<uint32_t>(std::stoul(to_utf8(args[2]), nullptr, 0));
    const int count = numbers == 4 ? std::stoi(to_utf8(args[3])) : -1;
    nlm::set_fault(to_utf8(args[1]), code, count, hold);
    return 0;
  }
  return usage();
}

}  // namespace kqmachine
