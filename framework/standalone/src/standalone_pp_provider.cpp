// The provider's own parameters, read from the parameters extractor plug-in: the JSON
// forms as they come, the message field by field through its reflection.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <cstdio>
#include <new>

#include "exceptions/exceptions.h"
#include "standalone/parameters_extractor.h"
#include "standalone/plugin_manager.h"
#include "standalone/pp_provider.h"
#include "tyk/framework/gpb/ipm/ipm.pb.h"

namespace tyk::standalone {

using ClientParameters = com::zentu::ipm::ClientParameters;

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Reflection;

constexpr uint32_t kNoExtractor = 632;
constexpr Json::Int kUnexpected = -2147418113;   // 0x8000FFFF
constexpr Json::Int kOutOfMemory = -2147024882;  // 0x8007000E

// The extractor is looked up anew on each call, so whatever the plug-in manager holds at that
// moment is used.
std::shared_ptr<IParametersExtractor> extractor() { return GetPlugin<IParametersExtractor>(GetPluginManager()); }

// One scheme for both sets: every parameter the getters deliver, keyed by URL key.
template <class Ask>
void local_json(Ask ask, Json::Value& reply, Json::Value& error) {
  std::shared_ptr<IParametersExtractor> parameters = extractor();
  // Without the extractor, reply stays untouched and error gets kUnexpected with a description.
  if (!parameters) {
    error["code"] = kUnexpected;
    error["description"] = "Unable to retrieve pointer to IParametersExtractor interface";
    return;
  }
  try {
    // Each key from ask overwrites any value already at that key in reply, and values are moved
    // out of the getter's result.
    for (auto& [key, value] : ask(*parameters)) reply[key] = std::move(value);
  } catch (const tyk::exceptions::error& e) {
    error["code"] = Json::UInt(e.code());
    error["description"] = e.what();
  } catch (const std::bad_alloc&) {
    error["code"] = kOutOfMemory;
  }
}

// One value into the field, by the field's value type; other types take nothing. The
// JSON library's conversions throw for what they cannot convert.
void put(ClientParameters& message, const Reflection& reflection, const FieldDescriptor& field,
         const Json::Value& value) {
  // Repeated fields get the value appended, single fields get it overwritten. Example: value 7 on
  // a repeated CPPTYPE_INT32 field adds one more element 7; on a plain field it sets the field to
  // 7.
  const bool repeated = field.is_repeated();
  switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      repeated ? reflection.AddInt32(&message, &field, value.asInt()) : reflection.SetInt32(&message, &field, value.asInt());
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      repeated ? reflection.AddInt64(&message, &field, value.asInt64())
               : reflection.SetInt64(&message, &field, value.asInt64());
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      repeated ? reflection.AddBool(&message, &field, value.asBool()) : reflection.SetBool(&message, &field, value.asBool());
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      repeated ? reflection.AddString(&message, &field, value.asString())
               : reflection.SetString(&message, &field, value.asString());
      break;
    default:
      break;
  }
}

}  // namespace

PpProvider::PpProvider(const char* short_product_id) : pp_provider(short_product_id) {}

// The handlers call this class's operations: they end before it does.
PpProvider::~PpProvider() { clear(); }

void PpProvider::GetLocalJson(const Json::Value&, Json::Value& reply, Json::Value& error) {
  local_json([](const IParametersExtractor& parameters) { return parameters.GetIpmParams(ParameterNames{}); }, reply,
             error);
}

void PpProvider::GetLocalOpmJson(const Json::Value&, Json::Value& reply, Json::Value& error) {
  local_json([](const IParametersExtractor& parameters) { return parameters.GetOpmParams(ParameterNames{}); }, reply,
             error);
}

uint32_t PpProvider::FillClientParameters(int element, ClientParameters& message, const Tags& tags) {
  const google::protobuf::Descriptor& descriptor = *ClientParameters::descriptor();
  const Reflection& reflection = *ClientParameters::GetReflection();
  // Set also when nothing else can be: -1 becomes 4294967295.
  reflection.SetInt64(&message, descriptor.FindFieldByName("Element"),
                      static_cast<int64_t>(static_cast<uint32_t>(element)));
  try {
    std::shared_ptr<IParametersExtractor> parameters = extractor();
    // Returns with only Element filled.
    if (!parameters) return kNoExtractor;
    // Each entry maps a URL key to a field name and a JSON value. Entries with no field name, or
    // naming a field ClientParameters lacks, are skipped.
    for (const auto& [key, named] : parameters->GetIpmParamsMapWithFields(tags)) {
      const auto& [field_name, value] = named;
      if (field_name.empty()) continue;
      const FieldDescriptor* field = descriptor.FindFieldByName(field_name);
      if (!field) continue;
      // p_osv is parsed rather than stored: "10.0" adds 10 and then 0 to osversion, and text
      // without a major.minor form adds nothing. It is reached only when its field name resolves,
      // because the checks above run first.
      if (key == "p_osv") {
        int major = 0, minor = 0;
        if (std::sscanf(value.asCString(), "%d.%d", &major, &minor) == 2) {
          message.add_osversion(major);
          message.add_osversion(minor);
        }
      } else if (field->is_repeated() && value.isArray()) {
        if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING)
          for (const Json::Value& item : value) reflection.AddString(&message, field, item.asString());
      } else {
        put(message, reflection, *field, value);
      }
    }
  } catch (const tyk::exceptions::error& e) {
    // An extractor error returns its code, and the fields set so far stay in the message. Other
    // exceptions, including the JSON library's conversion errors, propagate.
    return e.code();
  }
  return 0;
}

}  // namespace tyk::standalone
