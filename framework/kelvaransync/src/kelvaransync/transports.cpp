#include "transports.h"

#include "net/curl_message_handler.h"

namespace tyk::kelvaransync {

std::unique_ptr<tyk::net::HttpMessageHandler> MakeTransport(int) {
  // TODO(winhttp): attempts 0 and 1 take tyk::net::WinHttpSyncMessageHandler once the
  // HTTP layer has it; until then every attempt goes through libcurl.
  return std::make_unique<tyk::net::CurlMessageHandler>();
}

}  // namespace tyk::kelvaransync
