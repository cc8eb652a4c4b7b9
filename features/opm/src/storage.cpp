/*
 * Holds the campaign definition and its data version behind data_mutex_. Each delivery, whether a
 * parsed value, a moved value or JSON text, passes through accept_definition. That check turns
 * away a document equal to the one held, lets an empty one through and throws parse_json_error for
 * a bad frame or version. An accepted delivery is stored under a second lock, and the change
 * handlers run once that lock is released. Readers resolve one lazily built path to the messages
 * array against the held definition.
 */
#include "storage.h"

#include <windows.h>

#include <stdexcept>
#include <utility>

#include "campaign_definition.h"
#include "state_accessor.h"
#include "utils/base64.h"
#include "utils/json_helpers.h"
#include "utils/string_format.h"

namespace tyk::opm {

namespace {

const Json::Path& messages_path() {
  // Built once, on the first call, by a function-local static, so the format string is filled only
  // once.
  static const Json::Path path = [] {
    std::string text;
    return Json::Path(string_format(text, campaign_definition::kMessagesPathFormat, campaign_definition::kRoot,
                                    campaign_definition::kMessaging));
  }();
  return path;
}

}  // namespace

std::unique_ptr<storage_intf> storage::factory::create(const std::wstring&,
                                                       std::shared_ptr<tyk::log::ILogger> logger) {
  auto made = std::make_unique<storage>(std::move(logger));
  {
    std::lock_guard<std::mutex> hold(made->data_mutex_);
    made->create_base_folder();
  }
  return made;
}

storage::storage(std::shared_ptr<tyk::log::ILogger> logger) : logging_base(std::move(logger), "storage") {}

void storage::create_base_folder() {
  std::wstring folder;
  DWORD error = create_opm_base_folder(folder);
  // The store is still handed out after this failure; only the error code is logged, at level 7.
  if (error != ERROR_SUCCESS) logger()->log(7, &tag(), "Create OPM base folder failed '%d'.", static_cast<int>(error));
}

bool storage::accept_definition(const Json::Value& definition) {
  // Serializing and Base64-encoding the whole definition is paid only when level 0 output is on.
  if (logger()->get_level() <= 0) {
    const std::string text = tyk::json::to_compact_string(definition);
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    logger()->log(0, &tag(), "Load OPM data from json '%s'.",
                  tyk::log::quoted_head(tyk::base64::encode(bytes, bytes + text.size())).c_str());
  }
  std::lock_guard<std::mutex> hold(data_mutex_);
  // Deep equality: a second delivery of the same document returns false, so data_version_ keeps
  // the earlier version and no handler runs.
  if (definition == definition_) {
    log_text<2>("The new definition was received but it is same as last one. The update is skipped.");
    return false;
  }
  // Json::Value::empty() is true for null, {} and [], so these skip the frame checks and clear the
  // held definition.
  if (definition.empty()) {
    log_text<2>("The new empty definition was received.");
    return true;
  }
  // Only an object can have the member: anything else gets the same answer.
  if (!definition.isObject() || !definition[campaign_definition::kRoot].isObject())
    throw exceptions::parse_json_error(L"Invalid json data, root item is not object.");
  const Json::Value& version = definition[campaign_definition::kRoot][campaign_definition::kVersion];
  if (!version.isNumeric())  // integer, unsigned or real
    throw exceptions::parse_json_error(L"Invalid json data, version item.");
  // asUInt truncates a real, so 2.5 passes a check against format version 2.
  if (version.asUInt() != campaign_definition::kFormatVersion)
    throw exceptions::parse_json_error(L"Invalid json data, bad version.");
  return true;
}

void storage::set_data(const Json::Value& definition, uint32_t data_version) {
  // accept_definition has released the lock by now, so the store is relocked for the copy.
  if (!accept_definition(definition)) return;
  {
    std::lock_guard<std::mutex> hold(data_mutex_);
    definition_ = definition;
    data_version_ = data_version;
  }
  change_handlers_.invoke();
}

void storage::set_data(Json::Value&& definition, uint32_t data_version) {
  if (!accept_definition(definition)) return;
  {
    std::lock_guard<std::mutex> hold(data_mutex_);
    definition_ = std::move(definition);
    data_version_ = data_version;
  }
  change_handlers_.invoke();
}

void storage::set_data_from_json(const std::string& text, uint32_t data_version) {
  Json::Value definition;
  // Empty text is rejected before parsing is tried; the message carries the head of the text and
  // the data version.
  if (text.empty() || !tyk::json::parse_text(text.data(), text.data() + text.size(), definition)) {
    std::string message;
    throw exceptions::parse_json_error(
        string_format(message, "Invalid json data ('%s', data version: %u).", tyk::log::quoted_head(text).c_str(),
                      data_version)
            .c_str());
  }
  // The rvalue overload moves the parsed tree in instead of copying it.
  set_data(std::move(definition), data_version);
}

const Json::Value& storage::messages() const {
  // A path that is absent resolves to null, which counts as "no messages"; any non-array value
  // there throws.
  const Json::Value& found = messages_path().resolve(definition_);
  if (!found.isNull() && !found.isArray()) throw exceptions::parse_json_error(L"Invalid json data, message item.");
  return found;
}

Json::Value storage::get_messages() {
  std::lock_guard<std::mutex> hold(data_mutex_);
  // The copy is made while the lock is held, so it stays valid after a later delivery.
  return messages();
}

Json::Value storage::get_message(const std::string& id) {
  std::lock_guard<std::mutex> hold(data_mutex_);
  log_format("Call get message '%s' data.", tyk::log::quoted_head(id).c_str());
  // A null array yields no elements, so the scan logs and returns null. The scan stops at the
  // first match, so a non-object after the match is never checked.
  for (const Json::Value& message : messages()) {
    if (!message.isObject()) throw std::runtime_error("Invalid json data, message object item.");
    // A missing "id" reads as "", so asking for "" matches the first message that has none.
    if (message[campaign_definition::kId].asString() == id) return message;
  }
  log_format("No data found for message '%s' data.", tyk::log::quoted_head(id).c_str());
  return Json::Value();
}

std::shared_ptr<tyk::registrator_intf> storage::register_change_handler(
    on_campaigndefinitions_change_handler_intf* handler) {
  return change_handlers_.register_callback([handler] { handler->on_definitions_changed(); });
}

uint32_t storage::get_data_version() {
  std::lock_guard<std::mutex> hold(data_mutex_);
  // 0 until a delivery is accepted.
  return data_version_;
}

}  // namespace tyk::opm
