// Failures around a request. On the sending side: typed exceptions that name the request
// and keep its routing parameters. On the handling side: a JSON handler lets no
// exception escape; it becomes the error reply {"exception": {...}, "type": "exception"}.
#pragma once
#include <json/value.h>

#include <exception>
#include <memory>
#include <string>

#include "exceptions/exceptions.h"
#include "tasklib/cancellation.h"
#include "tyk/event_routing/routing.h"

namespace tyk::event_routing {

// The handler replied with an error: "Request handler failed with error."
class request_error : public tyk::exceptions::error {
 public:
  request_error(const std::string& name, const routing_parameters& parameters, const data_holder& error);
  const std::string& name() const { return name_; }
  const routing_parameters& parameters() const { return parameters_; }
  const data_holder& error_data() const { return error_; }

 private:
  std::string name_;
  routing_parameters parameters_;
  data_holder error_;
};

// "<prefix> <name>: '<type>' data type is not registered."
class data_type_not_registered : public tyk::exceptions::error {
 public:
  data_type_not_registered(const std::string& prefix, const std::string& name, const routing_parameters& parameters,
                           const std::string& type);
  const std::string& name() const { return name_; }
  const routing_parameters& parameters() const { return parameters_; }
  const std::string& type() const { return type_; }

 private:
  std::string name_;
  routing_parameters parameters_;
  std::string type_;
};

// "<prefix> <name>: '<expected>' data type expected but no data returned."
class no_output_data : public tyk::exceptions::error {
 public:
  no_output_data(const std::string& prefix, const std::string& name, const routing_parameters& parameters,
                 const std::string& expected_type);
  const std::string& name() const { return name_; }
  const routing_parameters& parameters() const { return parameters_; }
  const std::string& expected_type() const { return expected_; }

 private:
  std::string name_;
  routing_parameters parameters_;
  std::string expected_;
};

// "<prefix> <name>: '<expected>' data type expected but '<returned>' returned."
class unexpected_data_type : public tyk::exceptions::error {
 public:
  unexpected_data_type(const std::string& prefix, const std::string& name, const routing_parameters& parameters,
                       const std::string& returned_type, const std::string& expected_type);
  const std::string& name() const { return name_; }
  const routing_parameters& parameters() const { return parameters_; }
  const std::string& returned_type() const { return returned_; }
  const std::string& expected_type() const { return expected_; }

 private:
  std::string name_;
  routing_parameters parameters_;
  std::string returned_;
  std::string expected_;
};

// No handler took the request; the message is the raiser's.
class request_was_not_processed : public tyk::exceptions::error {
 public:
  request_was_not_processed(const std::string& message, const std::string& name, const routing_parameters& parameters);
  const std::string& name() const { return name_; }
  const routing_parameters& parameters() const { return parameters_; }

 private:
  std::string name_;
  routing_parameters parameters_;
};

// Present (whatever its value): "not processed" is an answer, not an error.
inline constexpr const char* suppress_not_processed_parameter = "supress_not_processed_exception";

// "a= text: 'x', number: 5; b= text: '', number: -1" (key order).
std::string routing_parameters_to_string(const routing_parameters& parameters);

// After a send: processed gives true unless an error came back (true anyway with the
// suppression key); not processed gives false with the key and throws
// request_was_not_processed without it.
bool check_request_processed(const std::string& name, const routing_parameters& parameters, bool processed,
                             const std::shared_ptr<tyk::serialization::IDataHolder>& error);

// The error replies; each replaces what `target` held.
void exception_to_json(Json::Value& target, const std::exception& e);
void canceled_to_json(Json::Value& target);
void unknown_exception_to_json(Json::Value& target);

namespace detail {

// Runs the body: true when it returned; otherwise what it threw is written into `error`
// as its reply (the request still counts as taken).
template <class Body>
bool call_json_handler_guarded(Json::Value& error, Body&& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    exception_to_json(error, e);
  } catch (const tyk::tasklib::canceled_exception&) {
    canceled_to_json(error);
  } catch (...) {
    unknown_exception_to_json(error);
  }
  return false;
}

}  // namespace detail

}  // namespace tyk::event_routing
