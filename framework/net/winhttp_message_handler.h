// The WinHTTP transports: synchronous (every call blocks; a cancellation closes the
// handle the call waits on) and asynchronous (WinHTTP reports through a status callback,
// the worker waits on events and looks at the cancellations between waits).
#pragma once
#include <windows.h>

#include <memory>
#include <string>

#include "exceptions/exceptions.h"
#include "net/http_message_handler.h"

namespace tyk::net {

// A failed WinHTTP call: the text completed by BuildWinHttpErrorText; the code (the
// WinHTTP or Win32 error, 0 when none) is the base's code and winHttpError().
class WinHttpException : public tyk::exceptions::error {
 public:
  TYK_CAPTURE_CALLER WinHttpException(const std::wstring& text, DWORD code);
  DWORD winHttpError() const { return winHttpError_; }

 private:
  DWORD winHttpError_;
};

// The text (or "WinHTTP failed." when empty); with a code, " WinHTTP error code: <code>."
// and WinHTTP's description of it (the system's when WinHTTP has none, "Unknown error"
// when neither has).
std::wstring BuildWinHttpErrorText(const std::wstring& text, DWORD code);
// The sentences of the set WINHTTP_CALLBACK_STATUS_FLAG_* bits, one a line.
std::wstring CertificateErrorText(DWORD flags);

// Opens a session for each Perform, with no reuse between calls. The hint is ignored;
// the result's hint is empty.
class WinHttpSyncMessageHandler : public HttpMessageHandler {
 public:
  HttpHandlerResult Perform(const std::shared_ptr<HttpRequest>& request,
                            const std::shared_ptr<HttpMessageHandlerHint>& hint) override;
};

// The HTTP client's default transport: a cancellation of the request or of the running
// task is seen within 500 ms.
class WinHttpMessageHandler : public HttpMessageHandler {
 public:
  HttpHandlerResult Perform(const std::shared_ptr<HttpRequest>& request,
                            const std::shared_ptr<HttpMessageHandlerHint>& hint) override;
};

}  // namespace tyk::net
