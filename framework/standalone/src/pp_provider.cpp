/*
 * Serves product parameters over event routing, joining this product's values with those of the
 * other connected products. RegisterHandlers publishes app.ppprovider requests that gather from
 * every product, and public per-product requests that other products call for local values.
 * Connect and disconnect events rebuild products_, which RemoveProduct and AskProducts also use
 * under products_lock_. AskProducts copies the list and asks each product by its public name
 * without holding the lock. Answers go out as JSON, a protobuf message, URL query text or its
 * escaped base64 form.
 */
#include "standalone/pp_provider.h"

#include <google/protobuf/io/coded_stream.h>

#include <climits>
#include <exception>
#include <gsl/narrow>
#include <set>
#include <stdexcept>

#include "event_routing/errors.h"
#include "event_routing/requests.h"
#include "event_routing/src/cross_product/cross_product.h"
#include "event_routing/unique_product_id.h"
#include "exceptions/exceptions.h"
#include "log/log.h"
#include "net/url_builder.h"
#include "serialization/data_holders.h"
#include "tyk/framework/gpb/ipm/ipm.pb.h"
#include "utils/base64.h"
#include "utils/critical_section_lock.h"
#include "utils/replace_all.h"
#include "utils/string_conv.h"

namespace tyk {

namespace {

namespace er = tyk::event_routing;
namespace ser = tyk::serialization;

constexpr tyk::log::area_tag kTag("pp_provider");

constexpr char kGetJsonSuffix[] = ".ppprovider.GetJson";
constexpr char kGetOpmJsonSuffix[] = ".ppprovider.GetOpmJson";
constexpr char kGetGpb2Suffix[] = ".ppprovider.GetGPB2";

void log_info(const std::string& text) { tyk::log::write_info(&kTag, text.c_str()); }
void log_debug(const std::string& text) { tyk::log::write_debug(&kTag, text.c_str()); }
void log_error(const std::string& text) { tyk::log::write_at_level(7, &kTag, text.c_str()); }
// A level-7 line with the caught exception's text attached.
void log_error(const std::string& text, const std::exception& e) {
  // When the log level is above 7, nothing is built or written.
  if (tyk::log::get_log_level() > 7) return;
  log_error(text + " [e:'" + e.what() + "']");
}

// The conversion's own texts, whatever the library's exceptions say.
int element_of(const std::string& text) {
  try {
    // std::stoi skips leading whitespace and stops at the first non-digit, so "12x" gives 12. Only
    // text with no leading number, or one beyond int, throws, and both errors are logic_error
    // kinds that callers catch.
    return std::stoi(text);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("invalid stoi argument");
  } catch (const std::out_of_range&) {
    throw std::out_of_range("stoi argument out of range");
  }
}

// The message as escaped base64 behind "?data=": "+", "/" and "=" become "%2B", "%2F"
// and "%3D".
std::string data_parameter(const com::zentu::ipm::ClientParameters& message) {
  std::string bytes = message.SerializeAsString();
  const auto* first = reinterpret_cast<const uint8_t*>(bytes.data());
  std::string text = tyk::base64::encode(first, first + bytes.size());
  if (tyk::log::get_log_level() <= 0) log_debug(text);
  // None of the replacements contains a character another one replaces, so the order is free:
  // "a+/=" becomes "a%2B%2F%3D".
  tyk::replace_all(text, "+", "%2B");
  tyk::replace_all(text, "/", "%2F");
  tyk::replace_all(text, "=", "%3D");
  return "?data=" + text;
}

// Another product's message; one whose bytes do not parse adds nothing.
void merge_answer(const std::vector<unsigned char>& bytes, com::zentu::ipm::ClientParameters& message) {
  com::zentu::ipm::ClientParameters theirs;
  // gsl::narrow throws for an answer larger than an int can count. The limits let big messages
  // through but cap nesting at 100.
  google::protobuf::io::CodedInputStream in(bytes.data(), gsl::narrow<int>(bytes.size()));
  in.SetTotalBytesLimit(INT_MAX);
  in.SetRecursionLimit(100);
  // Parsing into a separate message keeps a bad answer from leaving part of itself in the caller's
  // message. The thrown error reaches AskProducts, which logs it and keeps the product.
  if (!theirs.MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage())
    throw std::runtime_error("the answer is no client-parameters message");
  message.MergeFrom(theirs);
}

}  // namespace

pp_provider::pp_provider(const char* short_product_id) : short_id_(short_product_id) {
  // The lock must exist before RegisterHandlers, whose first list update takes it.
  InitializeCriticalSection(&products_lock_);
}

pp_provider::~pp_provider() {
  clear();
  DeleteCriticalSection(&products_lock_);
}

std::string pp_provider::MakePublicRequestName(const std::string& product, const char* suffix) {
  // Example: product "abc" with kGetJsonSuffix gives "public.abc.ppprovider.GetJson". The name
  // passes through the ANSI code page, the same one OnUpdateProductsList stores names in.
  return "public." + to_narrow(to_wide(product).c_str(), -1, CP_ACP) + suffix;
}

void pp_provider::RegisterHandlers() {
  const std::string self = to_narrow(to_wide(tyk::cross_product::GetUniqueProductId()));
  AddStringRequestHandler("app.ppprovider.GetUrlParams", &pp_provider::OnGetUrlParams, "");
  AddStringRequestHandler("app.ppprovider.GetUrlParamsBase64", &pp_provider::OnGetUrlParamsBase64, "");
  AddJsonRequestHandler("app.ppprovider.GetUrlParamsBase64Ex", &pp_provider::OnGetUrlParamsBase64Ex, "");
  AddJsonRequestHandler("app.ppprovider.GetJson", &pp_provider::OnGetJson, "");
  AddJsonRequestHandler("app.ppprovider.GetOpmJson", &pp_provider::OnGetOpmJson, "");
  AddBinaryRequestHandler("app.ppprovider.GetGpb", &pp_provider::OnGetGpb, "");
  // Public names, built from this product's own id, route to the local handlers, not to OnGetJson,
  // OnGetOpmJson or OnGetGpb, which gather from other products.
  AddJsonRequestHandler(MakePublicRequestName(self, kGetJsonSuffix), &pp_provider::GetLocalJson, "");
  // These types are registered before the handler that reads a pair and writes a blob.
  ser::RegisterDataType<ser::pair_data_t>();
  ser::RegisterDataType<ser::blob_data_t>();
  AddRequestHandler(
      MakePublicRequestName(self, kGetGpb2Suffix),
      [this](const std::string& name, const er::data_holder& input, er::mutable_data_holder& output,
             er::mutable_data_holder& error, const er::routing_parameters& parameters) {
        return OnLocalGetGpb(name, input, output, error, parameters);
      },
      "");
  AddJsonRequestHandler(MakePublicRequestName(self, kGetOpmJsonSuffix), &pp_provider::GetLocalOpmJson, "");
  AddStringEventHandler<pp_provider>(er::endpoint_connected_event, &pp_provider::OnUpdateProductsList, "");
  AddStringEventHandler<pp_provider>(er::endpoint_disconnected_event, &pp_provider::OnUpdateProductsList, "");
  // Fills the list now instead of waiting for the first connect or disconnect event.
  OnUpdateProductsList("");
}

void pp_provider::OnUpdateProductsList(const std::string&) {
  std::set<std::wstring> products;
  // Without the cross-product module the set stays empty and the list is cleared.
  if (tyk::cross_product::ICrossProduct* module = tyk::cross_product::detail::cross_product_module())
    module->GetProducts(products);
  std::string text = "OnUpdateProductsList, products: ";
  {
    critical_section_lock hold(&products_lock_);
    // The list is rebuilt whole, so a product RemoveProduct dropped comes back if it is still
    // reported; std::set gives sorted names without repeats.
    products_.clear();
    for (const std::wstring& product : products) {
      products_.push_back(to_narrow(product.c_str(), -1, CP_ACP));
      text += to_narrow(product) + ", ";
    }
  }
  log_info(text);
}

void pp_provider::RemoveProduct(const std::string& product) {
  log_info("pp_provider::RemoveProduct: " + product);
  critical_section_lock hold(&products_lock_);
  for (auto at = products_.begin(); at != products_.end(); ++at)
    if (*at == product) {
      // Returning right after the erase means the invalidated iterator is never advanced; only the
      // first match goes.
      products_.erase(at);
      return;
    }
}

template <class Ask>
void pp_provider::AskProducts(const char* suffix, const char* caller, Ask ask) {
  std::vector<std::string> products;
  {
    critical_section_lock hold(&products_lock_);
    // Working on a copy lets ask run without the lock, and lets RemoveProduct change products_
    // without disturbing this loop.
    products = products_;
  }
  for (const std::string& product : products) {
    try {
      ask(product, MakePublicRequestName(product, suffix));
    } catch (const er::request_was_not_processed&) {
      log_debug(std::string(caller) + ",  " + product + " does not provide product parameters");
      RemoveProduct(product);
    } catch (const std::exception& e) {
      log_debug(std::string(caller) + " failed to obtain product params from: " + product + " " + e.what());
    }
  }
}

void pp_provider::OnGetJson(const Json::Value& request, Json::Value& reply, Json::Value& error) {
  // Own values go in first, so the merge below never replaces them. Example: own {"a":1} and an
  // answer {"a":2,"b":3} give {"a":1,"b":3}. Error objects from other products are dropped.
  GetLocalJson(request, reply, error);
  AskProducts(kGetJsonSuffix, "pp_provider::OnGetJson", [&](const std::string&, const std::string& name) {
    Json::Value answer, ignored;
    if (!er::SendJsonRequest(name, request, answer, ignored, {}) || !answer.isObject()) return;
    // The own values win; among the others, the first product in the list.
    for (const std::string& member : answer.getMemberNames())
      if (!reply.isMember(member)) reply[member] = answer[member];
  });
}

void pp_provider::OnGetOpmJson(const Json::Value& request, Json::Value& reply, Json::Value& error) {
  Json::Value own;
  GetLocalOpmJson(request, own, error);
  // Prefixes keep equal names from different products apart: own "lang" becomes short_id_ +
  // ".lang", and another product's becomes its name + ".lang".
  if (!own.empty())
    for (const std::string& member : own.getMemberNames()) reply[short_id_ + "." + member] = own[member];
  AskProducts(kGetOpmJsonSuffix, "pp_provider::OnGetOpmJson", [&](const std::string& product, const std::string& name) {
    Json::Value answer, ignored;
    // A failed send or a null answer is skipped silently; only a non-object answer is logged.
    if (!er::SendJsonRequest(name, request, answer, ignored, {}) || answer.isNull()) return;
    if (!answer.isObject()) {
      log_debug("pp_provider::OnGetOpmJson,  " + product + " answered no object");
      return;
    }
    for (const std::string& member : answer.getMemberNames()) reply[product + "." + member] = answer[member];
  });
}

uint32_t pp_provider::GetPpProviderGpb(int element, ClientParameters& message, const Tags& tags) {
  ClientParameters own;
  // If the own fill fails, its code is returned before any product is asked, and message is left
  // as the caller gave it.
  uint32_t result = FillClientParameters(element, own, tags);
  if (result != 0) {
    log_error("pp_provider::GetPpProviderGpb failed: " + std::to_string(result));
    return result;
  }
  AskProducts(kGetGpb2Suffix, "pp_provider::GetPpProviderGpb", [&](const std::string&, const std::string& name) {
    merge_answer(er::SendBinaryRequest(name, ser::pair_value(element, tags), {}), message);
  });
  try {
    // Because the own message is merged last, its set singular fields override other products'
    // values, while repeated fields from all of them are appended.
    message.MergeFrom(own);
  } catch (const std::exception& e) {
    log_error("Merge local GPB values failed", e);
    throw;
  }
  return 0;
}

bool pp_provider::OnLocalGetGpb(const std::string& name, const er::data_holder& input,
                                er::mutable_data_holder& output, er::mutable_data_holder&,
                                const er::routing_parameters& parameters) {
  ser::pair_value request;
  // The input may be a pair, or JSON convertible to one; anything else returns false.
  if (const ser::pair_value* held = ser::data_to_pair(input)) {
    request = *held;
  } else {
    try {
      if (!ser::json_to_data(input, request, ser::detail::pair_type_name)) return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  std::vector<unsigned char>* bytes = ser::prepare_blob_output(output);
  // Without a blob output the reply can't be written, so the missing type registration is raised.
  if (!bytes) throw er::data_type_not_registered("Request", name, parameters, ser::blob_data_t::type_name);
  ClientParameters message;
  // The asker leaves this product out rather than take a message the fill left half done.
  if (uint32_t result = FillClientParameters(request.first, message, request.second))
    throw tyk::exceptions::error(result, "pp_provider::OnLocalGetGpb fill failed: %u", result);
  // gsl::narrow throws before anything is written if the size doesn't fit an int.
  const int size = gsl::narrow<int>(message.ByteSizeLong());
  bytes->resize(static_cast<size_t>(size));
  if (!message.SerializeToArray(bytes->data(), size))
    throw std::runtime_error("pp_provider::OnLocalGetGpb failed to serialize data");
  return true;
}

void pp_provider::OnGetGpb(const er::bytes&, er::bytes& reply, er::bytes&) {
  log_info("pp_provider::OnGetGpb");
  ClientParameters message;
  // The input bytes are ignored, so this path always uses default_element_ and no tags. An empty
  // message leaves reply empty.
  if (uint32_t result = GetPpProviderGpb(default_element_, message, {})) {
    log_error("pp_provider::OnGetGpb failed with: " + std::to_string(result));
    throw std::runtime_error("pp_provider::GetPpProviderGpb failed: " + std::to_string(result));
  }
  const int size = gsl::narrow<int>(message.ByteSizeLong());
  if (size == 0) return;
  reply.resize(static_cast<size_t>(size));
  message.SerializeToArray(reply.data(), size);
  log_debug("pp_provider::OnGetGpb serialized size: " + std::to_string(size));
}

void pp_provider::OnGetUrlParams(const std::string& request, std::string& reply, std::string& error) {
  const std::string trace = "pp_provider::OnGetUrlParams, elm: " + request;
  log_info(trace);
  int element = default_element_;
  try {
    if (!request.empty()) element = element_of(request);
  } catch (const std::logic_error& e) {
    log_error(trace + " (stoi)", e);
    error = e.what();
    return;
  }
  try {
    Json::Value params;
    params["elementNumber"] = element;
    Json::Value answer, failure;
    // The element goes in as elementNumber, so this path gathers through OnGetJson as a JSON
    // caller would.
    OnGetJson(params, answer, failure);
    if (failure.isObject()) {
      // A present description is preferred to the code, and a non-string one leaves error
      // untouched. error can be set while reply is still filled.
      if (failure.isMember("description")) {
        if (failure["description"].isString()) error = failure["description"].asString();
      } else if (failure["code"].isInt() || failure["code"].isUInt()) {
        error = failure["code"].asString();
      }
    }
    if (answer.empty()) {
      reply.clear();
    } else {
      // Names and values are escaped, so a text of another product or a setting cannot
      // add or replace a parameter; "&" stands only between members that are written.
      reply = "?";
      bool first = true;
      for (const std::string& member : answer.getMemberNames()) {
        std::string value;
        try {
          // asString throws for arrays and objects, so such members are left out, and no "&" is
          // written for them.
          value = answer[member].asString();
        } catch (const std::exception& e) {
          log_error(trace + " (value of " + member + " not convertible to string)", e);
          continue;
        }
        if (!first) reply += '&';
        first = false;
        reply += tyk::net::UrlEncode(member) + "=" + tyk::net::UrlEncode(value);
      }
    }
    if (tyk::log::get_log_level() <= 0) log_debug(reply);
  } catch (const std::exception& e) {
    log_error(trace, e);
    error = e.what();
  }
}

void pp_provider::OnGetUrlParamsBase64(const std::string& request, std::string& reply, std::string& error) {
  const std::string trace = "pp_provider::OnGetUrlParamsBase64, elm: " + request;
  log_info(trace);
  int element = default_element_;
  try {
    // Only the text before the first NUL is parsed, so a request that carries its terminator still
    // works.
    const std::string digits = request.substr(0, request.find('\0'));
    if (!digits.empty()) element = element_of(digits);
  } catch (const std::logic_error& e) {
    log_error(trace + " (stoi)", e);
    // A parse failure gives this fixed code text, where OnGetUrlParams gives the exception text.
    error = "87";
    return;
  }
  try {
    ClientParameters message;
    if (uint32_t result = GetPpProviderGpb(element, message, {})) {
      error = std::to_string(result);
      return;
    }
    log_info("pp_provider::OnGetUrlParamsBase64 - serializing gpb");
    reply = data_parameter(message);
  } catch (const std::exception& e) {
    log_error(trace, e);
    error = e.what();
  }
}

void pp_provider::OnGetUrlParamsBase64Ex(const Json::Value& request, Json::Value& reply, Json::Value& error) {
  log_info("pp_provider::OnGetUrlParamsBase64Ex");
  int element = default_element_;
  Tags tags;
  if (request.isObject()) {
    const Json::Value& number = request["elementNumber"];
    // A missing or non-integer elementNumber keeps the default element, and a non-object request
    // keeps both defaults.
    if (number.isInt()) element = number.asInt();
    const Json::Value& given = request["tags"];
    if (given.isArray())
      for (const Json::Value& tag : given) {
        if (tag.isString())
          tags.push_back(tag.asString());
        else
          tyk::log::write_warning(&kTag, "bad format of tag in json");
      }
  }
  try {
    ClientParameters message;
    if (uint32_t result = GetPpProviderGpb(element, message, tags)) {
      error["code"] = Json::UInt(result);
      return;
    }
    log_info("pp_provider::OnGetUrlParamsBase64Ex - serializing gpb");
    reply["data"] = data_parameter(message);
  } catch (const std::exception& e) {
    log_error("pp_provider::OnGetUrlParamsBase64Ex", e);
    // Exceptions give the all-ones code, and a description only when the exception text is not
    // empty.
    error["code"] = Json::UInt(0xFFFFFFFFu);
    if (*e.what()) error["description"] = e.what();
  }
}

}  // namespace tyk
