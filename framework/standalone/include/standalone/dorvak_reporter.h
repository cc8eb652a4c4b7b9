// The telemetry reporter as other components reach it (plug-in "DorvakReporter"): they
// hand it events by id with their JSON data and tell it when the product's configuration
// changed.
#pragma once
#include <string>

#include "standalone/library.h"

namespace Json {
class Value;
}

namespace tyk::standalone {

class IDorvakReporter : public ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"DorvakReporter";

  // Builds and sends the telemetry event of that id (ids compare exactly); events that
  // arrive before Start are kept until then.
  virtual bool SendEvent(const std::wstring& event_id, const Json::Value& data) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // The product's data (installation state, remote configuration) changed: later events
  // carry the new values.
  virtual void OnConfigChanged() = 0;
};

}  // namespace tyk::standalone
