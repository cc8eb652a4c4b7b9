#include "gpb/serialize_message.h"

#include <google/protobuf/message.h>
#include <google/protobuf/message_lite.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "exceptions/exceptions.h"

namespace tyk::protobuf {

namespace {

// What the telemetry client reads the payload as: a serialised message.
constexpr int32_t kFormat = -1;
constexpr int32_t kFormatVersion = 1;

}  // namespace

void serialize_message(const std::shared_ptr<tyk::event_manager::IEvent>& event,
                       const google::protobuf::MessageLite& message) {
  const size_t size = message.ByteSizeLong();
  if (size == 0) {
    event->SetEmptyPayload(kFormat, kFormatVersion, {});
    return;
  }
  std::vector<uint8_t> bytes(size);
  // A message with a required field missing is refused here: the runtime's own check of it
  // raises its fatal exception.
  if (size > INT_MAX || !message.IsInitialized() || !message.SerializeToArray(bytes.data(), static_cast<int>(size)))
    throw tyk::exceptions::error(("Cannot serialize GPB message (type " + message.GetTypeName() + ").").c_str());
  event->SetPayload(kFormat, kFormatVersion, bytes);
}

void serialize_message(const std::shared_ptr<tyk::event_manager::IEvent>& event,
                       const google::protobuf::Message& message) {
  serialize_message(event, static_cast<const google::protobuf::MessageLite&>(message));
}

}  // namespace tyk::protobuf
