/*
 * Forwards machine changes to the routers and answers session-state requests. When the machine has
 * a root, it follows the machine's change feed and raises a logon event with the session id as
 * bytes, or a resume event with no data. It also registers a request handler at the lowest
 * priority that answers with a session's change codes from the machine's database. Without a
 * machine root it does nothing, and an exception while setting up is printed and swallowed.
 */
#include "system_events.h"

#include <windows.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kq/machine/change_feed.h"
#include "kq/machine/machine.h"
#include "kq/machine/sessions.h"
#include "serdes_holders.h"
#include "tyk/serialization/json_data.h"

namespace router {

namespace {

using tyk::event_routing::data_holder;
using tyk::event_routing::mutable_data_holder;

bool answer_session_state(const data_holder& input, mutable_data_holder& output) {
  auto* given = tyk::serialization::data_of<tyk::serialization::json_data_t>(input.get());
  // Any input that is not JSON data, or not an integral value, declines the request with false.
  if (!given) return false;
  const Json::Value* session = given->Value();
  if (!session || !session->isIntegral()) return false;
  Json::Value codes(Json::arrayValue);
  for (int code : kq::machine::session_change_codes(kq::machine::db(), static_cast<uint32_t>(session->asLargestUInt())))
    codes.append(code);
  output = make_holder<tyk::serialization::json_data_t>(codes);
  // False when no holder could be made, for example when the serialization module is missing.
  return output != nullptr;
}

}  // namespace

void start_system_events(std::function<void(const std::string&, const data_holder&)> raise,
                         const std::shared_ptr<tyk::event_routing::IRequestRouting>& requests) {
  {
    try {
      // No machine root means no change feed and no request handler.
      if (kq::machine::existing_root().empty()) return;
      kq::machine::ChangeFeed::subscribe([raise](const kq::machine::Change& change) {
        if (change.kind == "session.logon") {
          // The detail is read as a decimal number; text without leading digits gives session 0.
          const DWORD session = static_cast<DWORD>(std::strtoul(change.detail.c_str(), nullptr, 10));
          // The bytes are the DWORD in memory order.
          std::vector<unsigned char> bytes(reinterpret_cast<const unsigned char*>(&session),
                                           reinterpret_cast<const unsigned char*>(&session) + sizeof session);
          raise("system.session_change.logon", make_holder<tyk::serialization::blob_data_t>(bytes));
        } else if (change.kind == "power.resume") {
          raise("system.power.resume_suspend", data_holder());
        }
      });
      // The static handle keeps the registration alive until the process ends.
      static tyk::event_routing::registration_handle kept;
      // INT_MIN puts this handler after every other registration of the name.
      requests->Register(
          kept, "system.session_chage.state", INT_MIN,
          [](const std::string&, const data_holder& input, mutable_data_holder& output, mutable_data_holder&,
             const tyk::event_routing::routing_parameters&) {
            // Exceptions are caught here because request Send does not catch them; the request is
            // then declined.
            try {
              return answer_session_state(input, output);
            } catch (const std::exception& e) {
              std::fprintf(stderr, "tykrouter: system.session_chage.state failed: %s\n", e.what());
              return false;
            }
          },
          "tykrouter");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tykrouter: the machine's events cannot be followed: %s\n", e.what());
    }
  }
}

}  // namespace router
