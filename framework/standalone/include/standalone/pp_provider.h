// The product-parameters provider: answers the user interface's "app.ppprovider.*"
// requests with this product's in-product messaging parameters joined with those of the
// maker's other installed products, which it asks through their public requests
// ("public.<product>.ppprovider.GetJson", ".GetOpmJson", ".GetGPB2"); it answers theirs
// with its own parameters alone, so questions between products never go round in a
// circle. The answers come as a JSON object, as URL query text, as a serialised
// client-parameters message and as that message in escaped base64 behind "?data=".
//
// tyk::pp_provider holds the requests, the list of other products and the joining; its
// three pure virtual operations deliver the own parameters. tyk::standalone::PpProvider
// reads them from the parameters extractor plug-in.
//
//   auto provider = std::make_shared<tyk::standalone::PpProvider>("zentu_kq");
//   provider->RegisterHandlers();   // once
//   ...
//   provider.reset();               // its handlers end first
//
// Handlers run on the event router's threads, several at a time. The products list is
// the only state that changes; no lock is held while another product is asked. Each
// other product is asked in turn on the handler's thread, each wait bounded by the
// cross-product module's delivery limit (10 s).
#pragma once
#include <windows.h>

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "event_routing/json_handlers.h"

namespace com::zentu::ipm {
class ClientParameters;
}

namespace tyk {

class pp_provider : public tyk::event_routing::JsonHandlers {
 public:
  using ClientParameters = com::zentu::ipm::ClientParameters;
  using Tags = std::vector<std::string>;

  // The short id prefixes the own keys of GetOpmJson answers. Registers nothing.
  explicit pp_provider(const char* short_product_id);
  // Unregisters every handler first.
  ~pp_provider() override;
  pp_provider(const pp_provider&) = delete;
  pp_provider& operator=(const pp_provider&) = delete;

  // The own OPM parameters as members of `reply`; a failure as "code" and "description"
  // of `error`. The request is not read.
  virtual void GetLocalOpmJson(const Json::Value& request, Json::Value& reply, Json::Value& error) = 0;
  // The own parameters named by the tags (none: all) into the message, `Element` first:
  // 0, or the code of the failure.
  virtual uint32_t FillClientParameters(int element, ClientParameters& message, const Tags& tags) = 0;
  // As GetLocalOpmJson, for the IPM parameters.
  virtual void GetLocalJson(const Json::Value& request, Json::Value& reply, Json::Value& error) = 0;

  // Registers the six "app.ppprovider.*" requests, the three public requests named after
  // this product and the endpoint events, then fills the products list. Once per
  // provider: the owner keeps the flag.
  void RegisterHandlers();

  // "public." + the product name (UTF-8, joined in the ANSI code page) + the suffix.
  static std::string MakePublicRequestName(const std::string& product, const char* suffix);

  // "app.ppprovider.GetUrlParams": the element number as decimal text ("" for the
  // default) in; "?name=value&..." of the joined GetJson answer out, names and values
  // percent-encoded.
  void OnGetUrlParams(const std::string& request, std::string& reply, std::string& error);
  // "app.ppprovider.GetUrlParamsBase64": the element number in; "?data=" and the escaped
  // base64 of the joined message out; the error is a decimal code or the failure's text.
  void OnGetUrlParamsBase64(const std::string& request, std::string& reply, std::string& error);
  // "app.ppprovider.GetUrlParamsBase64Ex": {"elementNumber", "tags"} in; {"data"} out.
  void OnGetUrlParamsBase64Ex(const Json::Value& request, Json::Value& reply, Json::Value& error);
  // "app.ppprovider.GetJson": the own IPM parameters, completed by the other products'.
  void OnGetJson(const Json::Value& request, Json::Value& reply, Json::Value& error);
  // "app.ppprovider.GetOpmJson": every product's OPM parameters under "<product>.<key>".
  void OnGetOpmJson(const Json::Value& request, Json::Value& reply, Json::Value& error);
  // "app.ppprovider.GetGpb": the joined message for the default element, serialised.
  void OnGetGpb(const tyk::event_routing::bytes& request, tyk::event_routing::bytes& reply,
                tyk::event_routing::bytes& error);
  // The public GetGPB2 request: the (element, tags) pair in, the own message's bytes out;
  // false for data that is no such pair.
  bool OnLocalGetGpb(const std::string& name, const tyk::event_routing::data_holder& input,
                     tyk::event_routing::mutable_data_holder& output, tyk::event_routing::mutable_data_holder& error,
                     const tyk::event_routing::routing_parameters& parameters);
  // Rebuilds the products list from the cross-product module (the event's data is not
  // read).
  void OnUpdateProductsList(const std::string& data);
  // Takes the product out of the list until the next rebuild.
  void RemoveProduct(const std::string& product);
  // The other products' messages, then the own one merged over them (own singular values
  // win, own repeated elements come last): 0, or the own fill's failure (the message
  // untouched).
  uint32_t GetPpProviderGpb(int element, ClientParameters& message, const Tags& tags);

 private:
  // Asks every listed product, in order, with its public request of that suffix; `ask`
  // gets the product and the request name. A product without a handler is logged and
  // removed; any other failure is logged and the product stays.
  template <class Ask>
  void AskProducts(const char* suffix, const char* caller, Ask ask);

  const int default_element_ = -1;
  const std::string short_id_;
  CRITICAL_SECTION products_lock_;
  std::vector<std::string> products_;
};

namespace standalone {

// The provider over the parameters extractor plug-in, looked up anew in every call.
class PpProvider final : public tyk::pp_provider {
 public:
  explicit PpProvider(const char* short_product_id);
  ~PpProvider() override;

  // Whether the owner has registered the handlers (false after construction).
  bool IsRegistered() const { return registered_; }
  void SetRegistered() { registered_ = true; }

  void GetLocalOpmJson(const Json::Value& request, Json::Value& reply, Json::Value& error) override;
  // Without the extractor: 632. A framework error of the extractor: its code, the fields
  // set before it kept. A value the JSON library cannot convert to its field's type
  // throws that library's error.
  uint32_t FillClientParameters(int element, ClientParameters& message, const Tags& tags) override;
  void GetLocalJson(const Json::Value& request, Json::Value& reply, Json::Value& error) override;

 private:
  bool registered_ = false;
};

}  // namespace standalone

}  // namespace tyk
