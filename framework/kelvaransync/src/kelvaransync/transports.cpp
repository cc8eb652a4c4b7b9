/*
 * Chooses the HTTP transport for an exchange attempt by its index. Any attempt below 2, negatives
 * included, gets WinHTTP; 2 and above get libcurl.
 */
#include "transports.h"

#include "net/curl_message_handler.h"
#include "net/winhttp_message_handler.h"

namespace tyk::kelvaransync {

std::unique_ptr<tyk::net::HttpMessageHandler> MakeTransport(int attempt) {
  if (attempt < 2) return std::make_unique<tyk::net::WinHttpSyncMessageHandler>();
  return std::make_unique<tyk::net::CurlMessageHandler>();
}

}  // namespace tyk::kelvaransync
