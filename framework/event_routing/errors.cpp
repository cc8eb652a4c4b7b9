#include "event_routing/errors.h"

#include <typeinfo>

#include "mi/version_check.h"
#include "tyk/serialization/json_data.h"

namespace tyk::event_routing {

namespace {

// Whether an error holder carries anything: a holder of the shared data classes without
// a value or bytes carries nothing; any other object is taken as it is.
bool carries_data(const std::shared_ptr<tyk::serialization::IDataHolder>& holder) {
  using namespace tyk::serialization;
  if (!holder) return false;
  IData* data = holder->GetData();
  if (auto* json = dynamic_cast<ConcreteData<Json::Value>*>(data)) return json->State() != 0;
  if (auto* text = dynamic_cast<ConcreteData<std::string>*>(data)) return text->State() != 0;
  if (auto* wide = dynamic_cast<ConcreteData<std::wstring>*>(data)) return wide->State() != 0;
  if (auto* blob = dynamic_cast<ConcreteData<std::vector<unsigned char>>*>(data)) return blob->State() != 0;
  return data != nullptr;
}

std::string typed_message(const std::string& prefix, const std::string& name, const std::string& rest) {
  return prefix + " " + name + ": " + rest;
}

// Makes `target` an error reply and answers its "exception" object.
Json::Value& exception_reply(Json::Value& target) {
  target = Json::Value(Json::objectValue);
  target["type"] = "exception";
  return target["exception"] = Json::Value(Json::objectValue);
}

}  // namespace

request_error::request_error(const std::string& name, const routing_parameters& parameters, const data_holder& error)
    : tyk::exceptions::error("Request handler failed with error."), name_(name), parameters_(parameters),
      error_(error) {}

data_type_not_registered::data_type_not_registered(const std::string& prefix, const std::string& name,
                                                   const routing_parameters& parameters, const std::string& type)
    : tyk::exceptions::error(typed_message(prefix, name, "'" + type + "' data type is not registered.").c_str()),
      name_(name), parameters_(parameters), type_(type) {}

no_output_data::no_output_data(const std::string& prefix, const std::string& name, const routing_parameters& parameters,
                               const std::string& expected_type)
    : tyk::exceptions::error(
          typed_message(prefix, name, "'" + expected_type + "' data type expected but no data returned.").c_str()),
      name_(name), parameters_(parameters), expected_(expected_type) {}

unexpected_data_type::unexpected_data_type(const std::string& prefix, const std::string& name,
                                           const routing_parameters& parameters, const std::string& returned_type,
                                           const std::string& expected_type)
    : tyk::exceptions::error(typed_message(prefix, name,
                                           "'" + expected_type + "' data type expected but '" + returned_type +
                                               "' returned.")
                                 .c_str()),
      name_(name), parameters_(parameters), returned_(returned_type), expected_(expected_type) {}

request_was_not_processed::request_was_not_processed(const std::string& message, const std::string& name,
                                                     const routing_parameters& parameters)
    : tyk::exceptions::error(message.c_str()), name_(name), parameters_(parameters) {}

std::string routing_parameters_to_string(const routing_parameters& parameters) {
  std::string text;
  for (const auto& [key, value] : parameters) {
    if (!text.empty()) text += "; ";
    text += key + "= text: '" + value.text + "', number: " + std::to_string(value.number);
  }
  return text;
}

bool check_request_processed(const std::string& name, const routing_parameters& parameters, bool processed,
                             const std::shared_ptr<tyk::serialization::IDataHolder>& error) {
  bool suppressed = parameters.count(suppress_not_processed_parameter) != 0;
  if (processed) return suppressed || !carries_data(error);
  if (suppressed) return false;
  throw request_was_not_processed(
      "Request '" + name + "' was not processed. Routing parameters: " + routing_parameters_to_string(parameters), name,
      parameters);
}

void exception_to_json(Json::Value& target, const std::exception& e) {
  Json::Value& exception = exception_reply(target);
  exception["type"] = tyk::mi::detail::type_name(typeid(e));
  exception["errorMessage"] = e.what();
  if (const auto* framework = dynamic_cast<const tyk::exceptions::detail::base*>(&e))
    exception["code"] = Json::UInt(framework->code());
}

void canceled_to_json(Json::Value& target) {
  Json::Value& exception = exception_reply(target);
  exception["errorMessage"] = "canceled";
  exception["type"] = "canceled_exception";
}

void unknown_exception_to_json(Json::Value& target) {
  Json::Value& exception = exception_reply(target);
  exception["errorMessage"] = "unknown exception";
  exception["type"] = "unknown";
}

}  // namespace tyk::event_routing
