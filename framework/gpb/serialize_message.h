// A protobuf message as the payload of a telemetry event: its bytes with the format
// numbers -1 and 1, or an empty payload for a message with nothing set. One form for
// lite messages and one for full ones (either runtime's caller links only its own).
//
// Throws tyk::exceptions::error "Cannot serialize GPB message (type <type name>)." when
// the message cannot be serialised; the event is then left as it was.
#pragma once
#include <memory>

#include "tyk/event_manager/event_manager.h"

namespace google::protobuf {
class Message;
class MessageLite;
}  // namespace google::protobuf

namespace tyk::protobuf {

void serialize_message(const std::shared_ptr<tyk::event_manager::IEvent>& event,
                       const google::protobuf::MessageLite& message);
void serialize_message(const std::shared_ptr<tyk::event_manager::IEvent>& event,
                       const google::protobuf::Message& message);

}  // namespace tyk::protobuf
