// Member functions of a component as event-routing handlers. A component derives
// JsonHandlers, registers its members when it starts, and its registrations end when it
// is destroyed or clears them:
//
//   class Status : public tyk::event_routing::JsonHandlers {
//    public:
//     Status() { AddJsonRequestHandler("app.Status.Get", &Status::Get, ""); }
//     ~Status() override { clear(); }  // before this class's members go
//     void Get(const Json::Value& params, Json::Value& result, Json::Value& error);
//   };
//
// Handlers are called on the core's threads, in parallel with the owner's other work.
// A request adapter answers false (the request stays with other handlers) when the
// payload is of another data type. The JSON request adapter turns every exception into
// the error reply; the text and binary ones let it reach the sender. An owner text left
// empty becomes the type name of the member function's type.
#pragma once
#include <json/value.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "mi/version_check.h"
#include "tasklib/registrations.h"
#include "tyk/event_routing/routing.h"

namespace tyk::event_routing {

class Registrations : public tyk::tasklib::registrations {};

using bytes = std::vector<unsigned char>;
using subscription_context = std::shared_ptr<tyk::tasklib::task_queue_ifc>;

namespace detail {

using string_request_body = std::function<void(const std::string&, std::string&, std::string&)>;
using json_request_body = std::function<void(const Json::Value&, Json::Value&, Json::Value&)>;
using binary_request_body = std::function<void(const bytes&, bytes&, bytes&)>;
using json_event_body = std::function<void(const std::string&, const Json::Value&, const routing_parameters&)>;
using raw_event_body = std::function<void(const std::string&, const data_holder&)>;
using string_event_body = std::function<void(const std::string&, const std::string&)>;
using binary_event_body = std::function<void(const std::string&, const bytes&)>;

request_handler string_request_adapter(string_request_body body);
request_handler json_request_adapter(json_request_body body);
request_handler binary_request_adapter(binary_request_body body);
event_handler json_event_adapter(json_event_body body);
event_handler raw_event_adapter(raw_event_body body);
event_handler string_event_adapter(string_event_body body);
event_handler binary_event_adapter(binary_event_body body);

// Register with the default routers; empty handles once the core is gone.
registration_handle register_request(const std::string& name, request_handler handler, const std::string& owner);
registration_handle register_event(const std::string& name, const subscription_context& context, event_handler handler,
                                   const std::string& owner);

template <class Member>
std::string owner_text(const std::string& given) {
  return given.empty() ? tyk::mi::detail::type_name(typeid(Member)) : given;
}

}  // namespace detail

class JsonHandlers : public Registrations {
 public:
  ~JsonHandlers() override { clear(); }

  template <class Owner>
  void AddStringRequestHandler(const std::string& name, void (Owner::*member)(const std::string&, std::string&, std::string&),
                               const std::string& owner) {
    Owner* self = self_as<Owner>();
    add(detail::register_request(
        name,
        detail::string_request_adapter([self, member](const std::string& in, std::string& out, std::string& err) {
          (self->*member)(in, out, err);
        }),
        detail::owner_text<decltype(member)>(owner)));
  }

  template <class Owner>
  void AddJsonRequestHandler(const std::string& name,
                             void (Owner::*member)(const Json::Value&, Json::Value&, Json::Value&),
                             const std::string& owner) {
    Owner* self = self_as<Owner>();
    add(detail::register_request(
        name,
        detail::json_request_adapter([self, member](const Json::Value& in, Json::Value& out, Json::Value& err) {
          (self->*member)(in, out, err);
        }),
        detail::owner_text<decltype(member)>(owner)));
  }

  template <class Owner>
  void AddBinaryRequestHandler(const std::string& name, void (Owner::*member)(const bytes&, bytes&, bytes&),
                               const std::string& owner) {
    Owner* self = self_as<Owner>();
    add(detail::register_request(
        name,
        detail::binary_request_adapter(
            [self, member](const bytes& in, bytes& out, bytes& err) { (self->*member)(in, out, err); }),
        detail::owner_text<decltype(member)>(owner)));
  }

  // Any callable with the request-handler signature; the owner text defaults to the
  // module description.
  void AddRequestHandler(const std::string& name, request_handler handler, const std::string& owner);

  // The event's text (a "string" holder, or a "wstring" one in UTF-8); other payloads do
  // not call the member. Members: (text) or (name, text).
  template <class Owner, class Member>
  void AddStringEventHandler(const std::string& name, Member member, const subscription_context& context,
                             const std::string& owner) {
    Owner* self = self_as<Owner>();
    add(detail::register_event(name, context,
                               detail::string_event_adapter([self, member](const std::string& event, const std::string& text) {
                                 if constexpr (std::is_invocable_v<Member, Owner*, const std::string&>)
                                   (self->*member)(text);
                                 else
                                   (self->*member)(event, text);
                               }),
                               detail::owner_text<Member>(owner)));
  }
  template <class Owner>
  void AddStringEventHandler(const std::string& name, void (Owner::*member)(const std::string&),
                             const std::string& owner) {
    AddStringEventHandler<Owner>(name, member, nullptr, owner);
  }

  // The event's JSON (data_as_json: none gives null; "custom_as_json" converts; other
  // payloads do not call the member). Members: (name, json, parameters) or (json).
  template <class Owner, class Member>
  void AddJsonEventHandler(const std::string& name, Member member, const subscription_context& context,
                           const std::string& owner) {
    Owner* self = self_as<Owner>();
    add(detail::register_event(
        name, context,
        detail::json_event_adapter(
            [self, member](const std::string& event, const Json::Value& json, const routing_parameters& parameters) {
              if constexpr (std::is_invocable_v<Member, Owner*, const Json::Value&>)
                (self->*member)(json);
              else
                (self->*member)(event, json, parameters);
            }),
        detail::owner_text<Member>(owner)));
  }

  // The event's name and its holder as they are.
  template <class Owner>
  void AddRawEventHandler(const std::string& name, void (Owner::*member)(const std::string&, const data_holder&),
                          const subscription_context& context, const std::string& owner) {
    Owner* self = self_as<Owner>();
    add(detail::register_event(
        name, context,
        detail::raw_event_adapter([self, member](const std::string& event, const data_holder& data) {
          (self->*member)(event, data);
        }),
        detail::owner_text<decltype(member)>(owner)));
  }

  // The event's bytes: none for no holder; "custom_as_json" takes JSON of bytes; other
  // payloads do not call the member.
  template <class Owner>
  void AddBinaryEventHandler(const std::string& name, void (Owner::*member)(const std::string&, const bytes&),
                             const subscription_context& context, const std::string& owner) {
    Owner* self = self_as<Owner>();
    add(detail::register_event(
        name, context,
        detail::binary_event_adapter([self, member](const std::string& event, const bytes& data) {
          (self->*member)(event, data);
        }),
        detail::owner_text<decltype(member)>(owner)));
  }

 private:
  template <class Owner>
  Owner* self_as() {
    static_assert(std::is_base_of_v<JsonHandlers, Owner>, "handlers are members of a JsonHandlers class");
    return static_cast<Owner*>(this);
  }
};

}  // namespace tyk::event_routing
