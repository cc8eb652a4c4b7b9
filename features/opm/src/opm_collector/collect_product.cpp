/*
 * Gathers product facts, mostly by event-routing requests, and stores them through the base class
 * under fact names. The cross-product collector fetches one messaging object once and maps the
 * "product." names onto its keys. The IPM collector fetches the parameter object once and, on
 * every call, also merges an event context's "ipm_values". The installed-app collector asks a
 * local probe about each vendor and product pair. The system-data collector asks the user
 * interface for one of two session values per call.
 */
#include "collect_product.h"

#include <json/writer.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "event_routing/requests.h"
#include "exceptions/exceptions.h"
#include "utils/string_conv.h"
#include "utils/string_format.h"

namespace tyk::opm {

// The numbers are probe indexes, not positions: vendors 1 and 2 use all six words and vendor 3
// uses only index 2.
const std::vector<product_word> product_words = {
    {0, "Bastide"}, {2, "Tunnelmark"}, {4, "Tidewell"}, {8, "Guardora"}, {9, "Ledgerly"}, {1, "Thornwick"},
};
const std::vector<product_word> vpn_product_words = {{2, "RUX"}};

namespace {

constexpr char kCurrentPrefix[] = "product.current.";
constexpr char kProductPrefix[] = "product.";
constexpr char kGetOpmJson[] = "app.ppprovider.GetOpmJson";
constexpr char kGetJson[] = "app.ppprovider.GetJson";

bool starts_nocase(const std::string& text, const char* prefix, size_t length) {
  return text.size() >= length && nocase::compare(text.c_str(), prefix, length, length) == 0;
}

// A whole decimal text as a number: strtol's reading, held to the 32-bit bounds.
bool parse_whole_number(const std::string& text, Json::Int64& number) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  // The whole text must be consumed, so "12abc" and "12 " are refused. Leading blanks are skipped,
  // and an empty text reads as 0. Overlarge values are clamped, so "5000000000" becomes
  // 2147483647.
  long long value = std::strtoll(begin, &end, 10);
  if (*end != '\0') return false;
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  number = value;
  return true;
}

}  // namespace

std::unique_ptr<opm_collector_intf> collect_cross_product_opm::factory::create(
    const std::string& prefix, std::shared_ptr<tyk::log::ILogger> logger) {
  return std::make_unique<collect_cross_product_opm>(prefix, std::move(logger));
}

collect_cross_product_opm::collect_cross_product_opm(std::string prefix, std::shared_ptr<tyk::log::ILogger> logger)
    : opm_collect_base(std::move(logger)), prefix_(std::move(prefix)) {}

Json::Value collect_cross_product_opm::collect(const std::string& name, const Json::Value* context) {
  constexpr size_t current_length = sizeof kCurrentPrefix - 1;
  constexpr size_t product_length = sizeof kProductPrefix - 1;
  std::string key = name;
  // The current-product prefix is tested first because it also begins with "product.". With
  // prefix_ "abc", "Product.Current.version" reads "abc.version", "product.foo" reads "foo", and
  // any other name reads unchanged.
  if (starts_nocase(name, kCurrentPrefix, current_length))
    key = prefix_ + "." + name.substr(current_length);
  else if (starts_nocase(name, kProductPrefix, product_length))
    key = name.substr(product_length);
  return collect_key(key, context);
}

void collect_cross_product_opm::collect_data(const std::string&, const Json::Value*) {
  if (collected()) return;
  Json::Value result, error;
  if (!tyk::event_routing::SendJsonRequest(kGetOpmJson, Json::Value(), result, error, {})) {
    log_request_failure(kGetOpmJson, error);
    return;
  }
  // Each member of the answer is stored under its own name; an answer that is not an object stores
  // nothing.
  if (is_empty_answer(result) || !result.isObject()) return;
  for (const std::string& member : result.getMemberNames()) store(member, result[member]);
}

std::unique_ptr<opm_collector_intf> collect_ipm::factory::create(std::shared_ptr<tyk::log::ILogger> logger) {
  return std::make_unique<collect_ipm>(std::move(logger));
}

void collect_ipm::collect_data(const std::string&, const Json::Value* context) {
  std::string key;
  // A failed request is logged and the context values below are still applied. An empty answer,
  // however, returns before them.
  if (!collected()) {
    Json::Value result, error;
    if (!tyk::event_routing::SendJsonRequest(kGetJson, Json::Value(), result, error, {})) {
      log_request_failure(kGetJson, error);
    } else if (is_empty_answer(result)) {
      log_text<5>("The IPM parameters are not available!");
      return;
    } else if (result.isObject()) {
      // The full compact answer is logged only at logger level 0.
      if (logger()->get_level() == 0) {
        Json::StreamWriterBuilder compact;
        compact["commentStyle"] = "None";
        compact["indentation"] = "";
        log_format("Received known IPM parameters '%s'.",
                   tyk::log::quoted_head(Json::writeString(compact, result)).c_str());
      }
      for (const std::string& member : result.getMemberNames()) {
        Json::Value value = result[member];
        Json::Int64 number = 0;
        // Numeric strings become numbers, so "42" is stored under "ipm.<member>" as the integer
        // 42.
        if (value.isString() && parse_whole_number(value.asString(), number)) value = Json::Value(number);
        store(string_format(key, "ipm.%s", member.c_str()), std::move(value));
      }
    }
  }
  // The context values are applied on every call, even after the fetch has been collected, and are
  // marked to refresh.
  if (!context || !context->isObject() || !context->isMember("ipm_values")) return;
  const Json::Value& values = (*context)["ipm_values"];
  if (!values.isArray()) return;
  for (const Json::Value& element : values) {
    // Null elements are skipped silently, while other non-object elements are logged.
    if (element.isNull()) continue;
    if (!element.isObject()) {
      log_format_error("%s", "An element of 'ipm_values' that is not an object is skipped.");
      continue;
    }
    for (const std::string& member : element.getMemberNames())
      store(string_format(key, "ipm.%s", member.c_str()), element[member]).refresh = true;
  }
}

std::unique_ptr<opm_collector_intf> collect_installed_app::factory::create(
    std::shared_ptr<tyk::log::ILogger> logger) {
  return std::make_unique<collect_installed_app>(std::move(logger));
}

void collect_installed_app::collect_data(const std::string&, const Json::Value*) {
  if (collected()) return;
  struct brand {
    int32_t number;
    const char* vendor;
    const std::vector<product_word>& products;
    bool external;
  };
  // With six product words for vendors 1 and 2 plus their Patchmill entry, and one word for vendor
  // 3, each pass stores up to 15 keys.
  const brand brands[] = {{1, "Zentu", product_words, true},
                          {2, "PELLAM", product_words, true},
                          {3, "Orlend", vpn_product_words, false}};
  std::unique_ptr<tyk::framework::product_installed::installed_intf> probe =
      tyk::framework::product_installed::factory::create();
  std::string key;
  for (const brand& b : brands) {
    for (const product_word& product : b.products) {
      string_format(key, "app.%s.%s.installed", b.vendor, product.word);
      try {
        // The 0xFF argument is passed unchanged for every product. A thrown framework exception
        // leaves that key unstored.
        store(key, probe->is_product_installed(b.number, static_cast<int32_t>(product.number), 0xFF));
      } catch (const tyk::exceptions::detail::base&) {
        // A product the probe does not handle reads null.
      }
    }
    // This call is outside the try, so its exceptions reach the caller.
    if (b.external)
      store(string_format(key, "app.%s.%s.installed", b.vendor, "Patchmill"),
            probe->is_external_product_installed(b.number, 0));
  }
}

std::unique_ptr<opm_collector_intf> collect_system_data::factory::create(const std::string& prefix,
                                                                         std::shared_ptr<tyk::log::ILogger> logger) {
  return std::make_unique<collect_system_data>(prefix, std::move(logger));
}

collect_system_data::collect_system_data(std::string prefix, std::shared_ptr<tyk::log::ILogger> logger)
    : opm_collect_base(std::move(logger)), prefix_(std::move(prefix)) {}

void collect_system_data::collect_data(const std::string& name, const Json::Value*) {
  const bool idle = nocase::compare(name.c_str(), "user_idle_timeout") == 0;
  // Only these two names are answered; any other name returns without a request or a stored value.
  if (!idle && nocase::compare(name.c_str(), "active_window_process") != 0) return;
  std::string request;
  string_format(request, idle ? "%s.opm.collector.user_idle_timeout" : "%s.opm.collector.active_window_process_name",
                prefix_.c_str());
  Json::Value result, error;
  try {
    if (!tyk::event_routing::SendJsonRequest(request, Json::Value(), result, error, {})) {
      // A failed request is logged at level 7 for the idle timeout or when no error is given, and
      // at level 5 otherwise. Either way the code still goes on to store any non-null result.
      const int level = idle || error.isNull() ? 7 : 5;
      const char* what = idle ? "user idle timeout" : "active window process name";
      if (error.isNull())
        logger()->log(level, &tag(), "Call get %s failed with unspecified error.", what);
      else
        logger()->log(level, &tag(), "Call get %s failed with error '%u', description: '%s'.", what,
                      error_code_of(error), tyk::log::quoted_head(error_description_of(error)).c_str());
    }
  } catch (const tyk::event_routing::request_was_not_processed&) {
    // When the user interface is offline, nothing is stored for the name.
    log_format("The parameter '%s' was not processed, UI side is offline.", tyk::log::quoted_head(name).c_str());
    return;
  }
  if (!result.isNull()) store(name, result);
}

}  // namespace tyk::opm
