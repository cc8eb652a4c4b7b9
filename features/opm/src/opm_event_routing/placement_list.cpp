// A placement's message list: the messages of the highest priority with the query
// string each one's page address gets.
#include <json/value.h>

#include <algorithm>
#include <optional>

#include "event_routing/requests.h"
#include "json_reads.h"
#include "net/url_builder.h"
#include "opm_event_routing_server.h"
#include "opm_exceptions.h"
#include "utils/string_conv.h"

namespace tyk::opm::interprocess {

namespace {

using exceptions::parse_json_error;
using json_reads::member;

// The request name sent through SendJsonRequest in product_ipm_params to fetch the product's own
// query string.
constexpr char kProviderRequest[] = "app.ppprovider.GetUrlParamsBase64Ex";

// Each parser calls this first, so a non-object message throws parse_json_error instead of being
// read.
void require_object(const Json::Value& message) {
  if (!message.isObject()) throw parse_json_error(L"Invalid json data, message is not object.");
}

// "url" of the message, or null when absent; throws when it is no object.
const Json::Value* url_of(const Json::Value& message) {
  require_object(message);
  const Json::Value* url = member(message, "url");
  if (url && !url->isObject()) throw parse_json_error(L"Invalid json data, url item.");
  return url;
}

// The array of "url".<name>, or null when absent; throws when it is no array.
const Json::Value* url_array(const Json::Value& message, const char* name) {
  const Json::Value* url = url_of(message);
  // A message without "url" yields no list and no error.
  const Json::Value* list = url ? member(*url, name) : nullptr;
  if (list && !list->isArray()) throw parse_json_error(L"Invalid json data, url params item.");
  return list;
}

// One record is kept for every message, not only the selected ones, so the rescheduling step can
// reach those below the highest priority.
struct selection_record {
  std::wstring id;
  int32_t priority;
  std::optional<uint64_t> try_again_after;
};

}  // namespace

// `item` may hold dots, e.g. "repeater.tryAgainAfter" resolves
// ".options.launchOption.repeater.tryAgainAfter". An absent or null member returns false and
// leaves `value` unchanged.
bool opm_event_routing_server::get_launch_option(const Json::Value& message, const std::string& item,
                                                 Json::Value& value) {
  require_object(message);
  const Json::Value& found = Json::Path(".options.launchOption." + item).resolve(message);
  if (found.isNull()) return false;
  value = found;
  return true;
}

std::vector<std::pair<std::string, std::string>> opm_event_routing_server::parse_url_params(
    const Json::Value& message) {
  std::vector<std::pair<std::string, std::string>> params;
  if (const Json::Value* list = url_array(message, "params")) {
    // Each element must have both "name" and "value"; the pairs keep the array's order.
    for (const Json::Value& element : *list) {
      const Json::Value* name = member(element, "name");
      const Json::Value* value = member(element, "value");
      if (!name || !value) throw parse_json_error(L"Invalid json data, url param item.");
      params.emplace_back(name->asString(), value->asString());
    }
  }
  return params;
}

std::vector<std::string> opm_event_routing_server::parse_evaluate_params(const Json::Value& message) {
  std::vector<std::string> names;
  if (const Json::Value* list = url_array(message, "evaluateParams")) {
    for (const Json::Value& element : *list) {
      const Json::Value* name = member(element, "name");
      if (!name) throw parse_json_error(L"Invalid json data, url param item.");
      names.push_back(name->asString());
    }
  }
  return names;
}

// Selection and record-keeping share one pass. Example: priorities [5, 2, 5] select the first and
// third messages at 5, and only the 2 can be rescheduled.
Json::Value opm_event_routing_server::select_messages(const std::vector<msg_item>& messages,
                                                      const std::wstring& placement, bool reschedule) {
  std::vector<selection_record> records;
  std::vector<const msg_item*> selected;
  int32_t highest = 0;
  for (const msg_item& item : messages) {
    const Json::Value& message = item.message;
    require_object(message);
    int32_t priority = 0;
    if (const Json::Value* given = member(message, "priority")) {
      if (!given->isInt()) throw parse_json_error(L"Invalid json data, priority item.");
      priority = given->asInt();
    }
    std::wstring id;
    if (const Json::Value* given = member(message, "id")) {
      if (!given->isString()) throw parse_json_error(L"Invalid json data, message id item.");
      id = to_wide(given->asString());
    }
    std::optional<uint64_t> try_again_after;
    Json::Value option;
    uint64_t seconds = 0;
    // Only a numeric value that json_reads accepts as unsigned enables rescheduling; anything else
    // leaves the message without one.
    if (get_launch_option(message, "repeater.tryAgainAfter", option) && option.isNumeric() &&
        json_reads::unsigned_number(option, seconds))
      try_again_after = seconds;
    records.push_back({std::move(id), priority, try_again_after});
    // The first message sets the bar, so negative priorities rank among themselves.
    if (selected.empty() || priority > highest) {
      selected.assign(1, &item);
      highest = priority;
    } else if (priority == highest) {
      selected.push_back(&item);
    }
  }
  logger()->log_w(2, &tag(), L"Selected message(s) (count: '%lu') with priority '%d', placement '%s'.",
                  static_cast<unsigned long>(selected.size()), highest, tyk::log::quoted_head(placement).c_str());
  // Shape sent to the client: {"placement": ..., "messages_list": [{"url_query_string": ...,
  // "message_def": ...}]}.
  Json::Value list(Json::objectValue);
  list["placement"] = to_narrow(placement);
  Json::Value& entries = list["messages_list"] = Json::Value(Json::arrayValue);
  for (const msg_item* item : selected) {
    Json::Value entry(Json::objectValue);
    // May send one provider request for each selected message.
    entry["url_query_string"] = collect_ipm_params(*item);
    entry["message_def"] = item->message;
    entries.append(std::move(entry));
  }
  if (reschedule) {
    for (const selection_record& record : records) {
      // Messages at the highest priority were just offered, so only the lower ones that ask for it
      // are rescheduled.
      if (record.priority == highest || !record.try_again_after) continue;
      try {
        engine_->message_repeat(record.id, *record.try_again_after);
      } catch (const std::exception& e) {
        // A failure is logged and the remaining records are still rescheduled.
        logger()->log_w(7, &tag(), L"Reschedule of message '%s' failed: %hs", tyk::log::quoted_head(record.id).c_str(),
                        e.what());
      }
    }
  }
  return list;
}

// The query joins three sources: the message's fixed url params, values from the context's
// "ipm_values", and the provider's string.
std::string opm_event_routing_server::collect_ipm_params(const msg_item& item) {
  const Json::Value& message = item.message;
  tyk::net::UrlBuilder url;
  for (const auto& [name, value] : parse_url_params(message)) url.AddQueryParam(name, value);
  std::vector<std::string> needed = parse_evaluate_params(message);
  // An empty "evaluateParams" takes every name found in "ipm_values". Otherwise only listed names
  // are taken, each once, from the first element that has it. Example: needed [a, b] with
  // [{a:1},{a:2,b:3}] gives a=1 and b=3 and leaves needed empty.
  const bool none_needed = needed.empty();
  const Json::Value* values = item.context ? member(*item.context, "ipm_values") : nullptr;
  if (values && values->isArray()) {
    for (const Json::Value& element : *values) {
      if (!element.isObject()) continue;
      for (const std::string& name : element.getMemberNames()) {
        try {
          if (none_needed) {
            url.AddQueryParam(name, element[name].asString());
            continue;
          }
          auto wanted = std::find(needed.begin(), needed.end(), name);
          if (wanted == needed.end()) continue;
          url.AddQueryParam(name, element[name].asString());
          needed.erase(wanted);
        } catch (const std::exception& e) {
          logger()->log(7, &tag(), "Not able to add IPM parameter '%s' from ctx . %s",
                        tyk::log::quoted_head(name).c_str(), e.what());
        }
      }
    }
  }
  std::string product;
  const Json::Value& collect = Json::Path(".url.collectIpmParams").resolve(message);
  // Only an explicit false skips the provider; an absent or non-bool value does not.
  if (collect.isBool() && !collect.asBool()) {
    logger()->log_w(5, &tag(), L"%s", L"Collect product specific IPM params was skipped.");
  } else if (!none_needed && needed.empty()) {
    logger()->log_w(0, &tag(), L"%s", L"Product specific IPM parameters not included in request.");
  } else {
    // The names still missing go to the provider as tags; with none_needed the request carries no
    // tags.
    product = product_ipm_params(message, needed);
  }
  const std::string& query = url.query;
  // Example: provider "?data=X" and query "a=1" give "?data=X&a=1"; the query alone gives "?a=1";
  // the provider's string alone is used unchanged.
  if (product.empty() && query.empty()) {
    logger()->log_w(5, &tag(), L"%s", L"No IPM url params are specified.");
    return {};
  }
  if (product.empty()) return "?" + query;
  return query.empty() ? product : product + "&" + query;
}

std::string opm_event_routing_server::product_ipm_params(const Json::Value& message,
                                                         const std::vector<std::string>& tags) {
  // "element" defaults to 0 when absent, but a value that is not an unsigned number throws.
  require_object(message);
  Json::Value request(Json::objectValue);
  uint32_t element = 0;
  if (const Json::Value* given = member(message, "element")) {
    if (!given->isNumeric() || !json_reads::unsigned_number(*given, element))
      throw parse_json_error(L"Invalid json data, element id item.");
  }
  request["elementNumber"] = element;
  if (!tags.empty()) {
    Json::Value& list = request["tags"] = Json::Value(Json::arrayValue);
    for (const std::string& tag_name : tags) list.append(tag_name);
  }
  Json::Value result, error;
  bool answered = false;
  try {
    // Only the library's own exception type is caught here; any other error reaches the caller.
    answered = tyk::event_routing::SendJsonRequest(kProviderRequest, request, result, error, {});
  } catch (const tyk::exceptions::detail::base& e) {
    // Nobody answers or the request failed on its way: the message goes without them.
    logger()->log(7, &tag(), "Get IPM url params failed. %s", e.what());
    return {};
  }
  // An answer that carries an error yields no parameters, and so does a request with no answer at
  // all.
  if (!answered || !error.isNull()) {
    if (error.isObject()) {
      uint32_t code = 0;
      // The code stays 0 when it is missing or not an unsigned number.
      if (const Json::Value* given = member(error, "code")) json_reads::unsigned_number(*given, code);
      const Json::Value* description = member(error, "description");
      logger()->log(7, &tag(), "Get IPM url params failed (error '%u', description: '%s'.).", code,
                    description && description->isString() ? description->asCString() : "");
    } else {
      log_text<5>("Get IPM url params failed with unspecified error.");
    }
    return {};
  }
  // Only a string "data" member counts; any other result gives an empty string.
  const Json::Value* data = result.isObject() ? member(result, "data") : nullptr;
  return data && data->isString() ? data->asString() : std::string();
}

}  // namespace tyk::opm::interprocess
