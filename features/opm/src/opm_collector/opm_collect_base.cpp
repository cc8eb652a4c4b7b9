/*
 * Implements the shared collector step: collect forwards to collect_key, which runs the derived
 * collect_data only when the name is absent from the cache or its entry is marked for refresh,
 * then reads the entry back. collect_data fills the cache through store. reset empties the cache
 * and clears the collected mark. The free helpers test for an empty reply and pull the code and
 * description out of an error reply for log_request_failure.
 */
#include "opm_collect_base.h"

#include <windows.h>
#include <json/writer.h>

#include "exceptions/exceptions.h"
#include "utils/string_conv.h"

namespace tyk::opm {

bool nocase_name_less::operator()(const std::string& left, const std::string& right) const {
  // Names equal apart from ASCII case are equivalent map keys, so a store under "App.X" overwrites
  // the entry for "app.x".
  return nocase::compare(left.c_str(), right.c_str(), left.size(), right.size()) < 0;
}

bool is_empty_answer(const Json::Value& value) {
  // An empty string, zero or false is a real answer, not an empty one.
  return value.isNull() || ((value.isArray() || value.isObject()) && value.empty());
}

unsigned error_code_of(const Json::Value& error) {
  const Json::Value& code = error["code"];
  // A missing or non-numeric "code" reads 0.
  return code.isNumeric() ? static_cast<unsigned>(code.asLargestInt()) : 0u;
}

std::string error_description_of(const Json::Value& error) {
  const Json::Value& description = error["description"];
  if (!description.isString()) return {};
  const std::string text = description.asString();
  // An empty description is returned as it is, without conversion.
  return text.empty() ? text : to_narrow<char>(text.c_str(), static_cast<int>(text.size()), CP_ACP, CP_UTF8);
}

opm_collect_base::opm_collect_base(std::shared_ptr<tyk::log::ILogger> logger)
    : logging_base(std::move(logger), "collector") {}

Json::Value opm_collect_base::collect(const std::string& name, const Json::Value* context) {
  return collect_key(name, context);
}

Json::Value opm_collect_base::collect_key(const std::string& key, const Json::Value* context) {
  auto found = cache_.find(key);
  if (found == cache_.end() || found->second.refresh) {
    log_format("%s", "Collecting data started.");
    try {
      // collect_data may store several facts in one call; only the requested key is read back
      // below.
      collect_data(key, context);
    } catch (const tyk::exceptions::detail::base& e) {
      log_format_error("Data collection failed with exception '%s'.", e.what());
      return Json::Value();
    }
    collected_ = true;
    log_format("%s", "Collecting data end.");
  }
  // A fact the collector did not supply reads null until the next reset.
  const collected_value& entry = cache_[key];
  // The answer is written, compacted to one line, only when the logger's level is 0.
  if (logger()->get_level() == 0) {
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    log_format("Data collection returned: '%s'.",
               tyk::log::quoted_head(Json::writeString(compact, entry.value)).c_str());
  }
  return entry.value;
}

void opm_collect_base::reset() {
  cache_.clear();
  collected_ = false;
}

collected_value& opm_collect_base::store(const std::string& name, Json::Value value) {
  // An existing entry keeps its refresh mark, and a new one starts with refresh false; the
  // returned reference lets the caller set it.
  collected_value& entry = cache_[name];
  entry.value = std::move(value);
  return entry;
}

void opm_collect_base::log_request_failure(const std::string& request, const Json::Value& error) const {
  if (error.isNull()) {
    log_format_error("Call '%s' failed with unspecified error.", tyk::log::quoted_head(request).c_str());
    return;
  }
  logger()->log(7, &tag(), "Call '%s' failed with error '%u', description: '%s'.",
                tyk::log::quoted_head(request).c_str(), error_code_of(error),
                tyk::log::quoted_head(error_description_of(error)).c_str());
}

}  // namespace tyk::opm
