// The transports of the exchange's three attempts: the synchronous WinHTTP transport for
// attempts 0 and 1, the libcurl transport for attempt 2. Each starts with the process's
// default proxy and HTTP settings.
#pragma once
#include <memory>

#include "net/http_message_handler.h"

namespace tyk::kelvaransync {

std::unique_ptr<tyk::net::HttpMessageHandler> MakeTransport(int attempt);

}  // namespace tyk::kelvaransync
