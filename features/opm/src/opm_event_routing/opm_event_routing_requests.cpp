// The "opm.*" requests and events of the user interface. Each handler checks its input
// (types before reads) and queues an action; malformed input queues nothing.
#include <list>
#include <optional>
#include <string>

#include "json_reads.h"
#include "opm_event_routing_server.h"
#include "utils/json_helpers.h"
#include "utils/string_conv.h"

namespace tyk::opm::interprocess {

namespace {

using json_reads::member;

constexpr uint32_t kMalformed = 13;  // ERROR_INVALID_DATA
constexpr uint32_t kServingFailed = 574;  // ERROR_UNHANDLED_EXCEPTION

// Malformed input answers with error 13 and no message.
void malformed(Json::Value& error) { tyk::json::set_error(error, kMalformed, nullptr); }

// The string member, when it is one.
const Json::Value* string_member(const Json::Value& object, const char* name) {
  // member gives null when the params are not an object, so an array or string fails here like a
  // missing member.
  const Json::Value* value = member(object, name);
  return value && value->isString() ? value : nullptr;
}

// How a "version" member reads as an unsigned 32-bit number.
enum class version_read { missing, unreadable, other, one };

// The string "1" reads as missing, -1 or 1.5 as unreadable, 2 as other, and 1 or 1.0 as one.
version_read unsigned_version(const Json::Value& params) {
  const Json::Value* version = member(params, "version");
  if (!version || !version->isNumeric()) return version_read::missing;
  uint32_t number = 0;
  if (!json_reads::unsigned_number(*version, number)) return version_read::unreadable;
  return number == 1 ? version_read::one : version_read::other;
}

// "isGlobal": absent is false; present, it must be a bool.
bool read_global(const Json::Value& params, bool& global) {
  const Json::Value* value = member(params, "isGlobal");
  global = false;
  if (!value) return true;
  if (!value->isBool()) return false;
  global = value->asBool();
  return true;
}

}  // namespace

void opm_event_routing_server::queue_cookie_change(std::function<void(cookie_accessor_intf&)> change) {
  queue(kActionPriority, [this, change = std::move(change)] {
    // The accessor is fetched when the action runs on the queue's worker, not when the request
    // arrives; without one, the change is logged and dropped.
    std::shared_ptr<cookie_accessor_intf> cookies = engine_->get_cookie_accessor();
    if (!cookies) {
      logger()->log(7, &tag(), "%s", "Cookie state accessor object is not available.");
      return;
    }
    change(*cookies);
  });
}

void opm_event_routing_server::on_pull_active_messages(const Json::Value& params, Json::Value& result,
                                                       Json::Value& error) {
  const Json::Value* placement = string_member(params, "placement");
  // A missing or non-string placement leaves result and error untouched.
  if (!placement) {
    logger()->log(7, &tag(), "%s", "Pull active message(s) data request - placement name is not correctly set.");
    return;
  }
  try {
    // The conversion and the engine call are both inside the try, so any std::exception becomes
    // error 574 with its text.
    const std::wstring wide = to_wide(placement->asString());
    std::vector<msg_item> messages;
    engine_->pull_active_messages(wide, messages);
    // With no active messages, the result stays as passed in.
    if (!messages.empty()) result = select_messages(messages, wide, false);
  } catch (const std::exception& e) {
    logger()->log(7, &tag(), "Get message data request failed '%s'.", e.what());
    tyk::json::set_error(error, kServingFailed, e.what());
  } catch (...) {
    logger()->log(7, &tag(), "%s", "Get message data request failed.");
    tyk::json::set_error(error, kServingFailed, "Get campaign data request failed.");
  }
}

void opm_event_routing_server::on_message_shown(const Json::Value& params, Json::Value&, Json::Value& error) {
  const Json::Value* id = string_member(params, "message_id");
  if (!id) {
    logger()->log(7, &tag(), "%s", "Message shown request - message ID is not correctly set.");
    malformed(error);
    return;
  }
  try {
    std::wstring message_id = to_wide(id->asString());
    logger()->log_w(0, &tag(), L"Message shown is received for message id:'%s'.",
                    tyk::log::quoted_head(message_id).c_str());
    // The handler returns before the engine sees the shown message; the id is copied into the
    // action.
    queue(kActionPriority, [this, message_id] { engine_->message_shown(message_id); });
  } catch (const std::exception& e) {
    tyk::json::set_error(error, kServingFailed, e.what());
  }
}

void opm_event_routing_server::on_set_event(const Json::Value& params, Json::Value&, Json::Value& error) {
  const Json::Value* version = member(params, "version");
  int64_t number = 0;
  // The version must be present and, when numeric, fit a signed 64-bit integer. So 1.5 fails here
  // as not correctly set, while the string "1" passes this check and fails the next one as
  // unsupported.
  if (!version || (version->isNumeric() && !json_reads::signed_number(*version, number))) {
    logger()->log(7, &tag(), "%s", "Message create event request - is not correctly set.");
    malformed(error);
    return;
  }
  if (!version->isNumeric() || number != 1) {
    logger()->log(7, &tag(), "%s", "Unsupported version of reserved data (CREATE_EVENT).");
    malformed(error);
    return;
  }
  const Json::Value* id = string_member(params, "id");
  if (!id) {
    logger()->log(7, &tag(), "%s", "Message create event request - bad event id.");
    malformed(error);
    return;
  }
  std::optional<Json::Value> context;
  // Any "params" object is copied, and an "ipm_values" array is then written into it, replacing a
  // member of that name: {"params":{"a":1},"ipm_values":[2]} gives {"a":1,"ipm_values":[2]}. With
  // neither, the event goes without context.
  if (const Json::Value* event_params = member(params, "params"); event_params && event_params->isObject())
    context = *event_params;
  if (const Json::Value* values = member(params, "ipm_values"); values && values->isArray()) {
    if (!context) context = Json::Value(Json::objectValue);
    (*context)["ipm_values"] = *values;
  }
  queue_event(id->asString(), std::move(context));
}

void opm_event_routing_server::on_set_cookie(const Json::Value& params, Json::Value&, Json::Value& error) {
  // Params that are neither an object nor null count as not correctly set.
  const version_read version = params.isObject() || params.isNull() ? unsigned_version(params) : version_read::unreadable;
  const std::string text = tyk::json::to_compact_string(params);
  const Json::Value* name = string_member(params, "name");
  // The value may be of any JSON type; only its presence is checked.
  const Json::Value* value = member(params, "value");
  // A version that is absent or not a number is reported as unsupported, as is a number other than
  // 1; null params land here because member finds nothing.
  if (version == version_read::missing || version == version_read::other) {
    logger()->log(7, &tag(), "Message set cookie request - unsupported version (%s).",
                  tyk::log::quoted_head(text).c_str());
    malformed(error);
    return;
  }
  if (version == version_read::unreadable || !name || !value) {
    logger()->log(7, &tag(), "Message set cookie request - is not correctly set (%s).",
                  tyk::log::quoted_head(text).c_str());
    malformed(error);
    return;
  }
  std::optional<int64_t> expiration;
  if (const Json::Value* given = member(params, "expiration")) {
    uint64_t seconds = 0;
    // The expiration must be a whole non-negative number no larger than INT64_MAX: -5, 1.5 and the
    // string "60" are each rejected, and nothing is queued.
    if (!given->isNumeric() || !json_reads::unsigned_number(*given, seconds) || seconds > INT64_MAX) {
      logger()->log(7, &tag(), "Not supported type of cookie expiration, skip set cookie action (%s).",
                    tyk::log::quoted_head(text).c_str());
      malformed(error);
      return;
    }
    expiration = static_cast<int64_t>(seconds);
  }
  bool global = false;
  if (!read_global(params, global)) {
    logger()->log(7, &tag(), "Not supported type of cookie global, skip set cookie action (%s).",
                  tyk::log::quoted_head(text).c_str());
    malformed(error);
    return;
  }
  // Name, value, expiration and flag are copied into the action; "isGlobal" picks the global
  // cookie calls over the product ones, and an absent expiration passes as nullopt.
  queue_cookie_change([cookie = name->asString(), data = *value, expiration, global](cookie_accessor_intf& cookies) {
    if (global)
      cookies.set_cookie(cookie, data, expiration);
    else
      cookies.set_product_cookie(cookie, data, expiration);
  });
}

void opm_event_routing_server::on_remove_cookie(const Json::Value& params, Json::Value&, Json::Value& error) {
  const version_read version = params.isObject() || params.isNull() ? unsigned_version(params) : version_read::unreadable;
  const Json::Value* name = string_member(params, "name");
  // Same version rules as setting a cookie, but no value is required.
  if (version == version_read::missing || version == version_read::other) {
    logger()->log(7, &tag(), "%s", "Message remove cookie request - unsupported version.");
    malformed(error);
    return;
  }
  if (version == version_read::unreadable || !name) {
    logger()->log(7, &tag(), "%s", "Message remove cookie request - is not correctly set.");
    malformed(error);
    return;
  }
  bool global = false;
  if (!read_global(params, global)) {
    logger()->log(7, &tag(), "%s", "Not supported type of cookie global, skip set cookie action.");
    malformed(error);
    return;
  }
  queue_cookie_change([cookie = name->asString(), global](cookie_accessor_intf& cookies) {
    if (global)
      cookies.delete_cookie(cookie);
    else
      cookies.delete_product_cookie(cookie);
  });
}

void opm_event_routing_server::on_dismiss_event(const Json::Value& params, Json::Value&, Json::Value& error) {
  const version_read version = unsigned_version(params);
  // Here an absent or non-numeric version, or params that are not an object, count as not
  // correctly set; only a number other than 1 counts as unsupported.
  if (version == version_read::missing || version == version_read::unreadable) {
    logger()->log(7, &tag(), "%s", "Message dismiss event request - is not correctly set.");
    malformed(error);
    return;
  }
  if (version == version_read::other) {
    logger()->log(7, &tag(), "%s", "Unsupported version (DISMISS_EVENT).");
    malformed(error);
    return;
  }
  const Json::Value* id = string_member(params, "id");
  if (!id) {
    logger()->log(7, &tag(), "%s", "Message dismiss event request - bad event id.");
    malformed(error);
    return;
  }
  queue(kDismissPriority, [this, name = id->asString()] { engine_->dismiss_event(name); });
}

void opm_event_routing_server::on_register_client(const std::string&, const Json::Value& data,
                                                  const tyk::event_routing::routing_parameters&) {
  log_text<2>("Call register new client (means refresh validation).");
  try {
    uint64_t count = 0;
    // The count must be a positive whole number that fits 64 bits; 0, -3 or 2.5 are logged and
    // change nothing.
    if (data.isNumeric() && json_reads::unsigned_number(data, count) && count != 0)
      set_registered_clients(count);
    else
      logger()->log(7, &tag(), "%s", "Client registration - received incorrect data.");
  } catch (const std::exception& e) {
    logger()->log(7, &tag(), "Refresh validation failed. %s", e.what());
  }
}

void opm_event_routing_server::on_unregister_client(const std::string&, const Json::Value&,
                                                    const tyk::event_routing::routing_parameters&) {
  log_text<2>("Call unregister client.");
  std::lock_guard<std::mutex> hold(connection_mutex_);
  // The count stops at 0 and never goes below it, however many unregistrations arrive.
  if (registered_clients_ != 0) --registered_clients_;
}

void opm_event_routing_server::on_messages_shown(const Json::Value& data) {
  if (!data.isArray()) {
    logger()->log(7, &tag(), "%s", "Message shown request for list of messages is not correctly set.");
    return;
  }
  try {
    std::list<std::wstring> ids;
    // Elements without a string "message_id" are logged and skipped: [{"message_id":"a"},{"x":1}]
    // queues one action with the single id "a". An array with no valid element still queues an
    // action with an empty list.
    for (const Json::Value& element : data) {
      const Json::Value* id = string_member(element, "message_id");
      if (!id) {
        logger()->log(7, &tag(), "%s", "Message shown request - message ID is not correctly set.");
        continue;
      }
      ids.push_back(to_wide(id->asString()));
      logger()->log_w(0, &tag(), L"Message shown is received for message id:'%s'.", ids.back().c_str());
    }
    queue(kActionPriority, [this, ids = std::move(ids)] { engine_->messages_shown(ids); });
  } catch (const std::exception& e) {
    logger()->log(7, &tag(), "Message shown list failed %s", e.what());
  }
}

void opm_event_routing_server::on_message_processed(const Json::Value& data) {
  const Json::Value* id = string_member(data, "message_id");
  if (!id) {
    logger()->log(7, &tag(), "%s", "Message processed request is not correctly set.");
    return;
  }
  std::wstring message_id = to_wide(id->asString());
  logger()->log_w(0, &tag(), L"Message processed is received for message id:'%s'.",
                  tyk::log::quoted_head(message_id).c_str());
  // An empty string passes the type check, so emptiness is tested after conversion; this handler
  // has no error to set and only logs.
  if (message_id.empty()) {
    logger()->log(7, &tag(), "%s", "Message processed failed, the message id is not specified.");
    return;
  }
  queue(kActionPriority, [this, message_id] { engine_->message_processed(message_id); });
}

void opm_event_routing_server::on_message_repeat(const Json::Value& data) {
  const Json::Value* id = string_member(data, "message_id");
  const Json::Value* repeat_after = member(data, "repeat_after");
  uint64_t seconds = 0;
  // repeat_after must be a whole non-negative number: 3600 is taken, while -1, 1.5 and "3600" drop
  // the request with a log.
  if (!id || !repeat_after || !repeat_after->isNumeric() || !json_reads::unsigned_number(*repeat_after, seconds)) {
    logger()->log(7, &tag(), "%s", "Message repeat request is not correctly set.");
    return;
  }
  std::wstring message_id = to_wide(id->asString());
  logger()->log_w(0, &tag(), L"Message repeat is received for message id:'%s'.",
                  tyk::log::quoted_head(message_id).c_str());
  if (message_id.empty()) {
    logger()->log(7, &tag(), "%s", "Message repeat failed, the message id is not specified.");
    return;
  }
  // The id and the seconds are copied into the action, which runs later on the queue.
  queue(kActionPriority, [this, message_id, seconds] { engine_->message_repeat(message_id, seconds); });
}

}  // namespace tyk::opm::interprocess
