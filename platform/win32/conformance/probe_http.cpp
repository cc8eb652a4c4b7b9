// WinHTTP against the run's loopback peer, whose HTTP and HTTPS ports are the arguments:
// the headers a request carries that its caller did not set, and the default policy on a
// redirect from https to http.
#include <windows.h>
#include <winhttp.h>

#include <cstdlib>
#include <string>

#include "probe.h"

namespace {

struct Request {
  HINTERNET connect = nullptr, request = nullptr;
  ~Request() {
    if (request) WinHttpCloseHandle(request);
    if (connect) WinHttpCloseHandle(connect);
  }
};

// The response's status and body, or the failing call's error.
std::string exchange(HINTERNET session, INTERNET_PORT port, const wchar_t* verb, const wchar_t* path, bool secure,
                     const std::string& body) {
  Request r;
  r.connect = WinHttpConnect(session, L"127.0.0.1", port, 0);
  if (!r.connect) return "connect error " + std::to_string(probe::err());
  r.request = WinHttpOpenRequest(r.connect, verb, path, nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                 secure ? WINHTTP_FLAG_SECURE : 0);
  if (!r.request) return "open error " + std::to_string(probe::err());
  if (secure) {
    // The peer's certificate is its own test CA's.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                  SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
    WinHttpSetOption(r.request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  }
  if (!WinHttpSendRequest(r.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, nullptr, 0, static_cast<DWORD>(body.size()),
                          0))
    return "send error " + std::to_string(probe::err());
  DWORD written = 0;
  if (!body.empty() && !WinHttpWriteData(r.request, body.data(), static_cast<DWORD>(body.size()), &written))
    return "write error " + std::to_string(probe::err());
  if (!WinHttpReceiveResponse(r.request, nullptr)) return "receive error " + std::to_string(probe::err());
  DWORD status = 0, size = sizeof status;
  WinHttpQueryHeaders(r.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                      &status, &size, WINHTTP_NO_HEADER_INDEX);
  std::string text = std::to_string(status) + " ";
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(r.request, &available)) return text + "read error " + std::to_string(probe::err());
    if (available == 0) return text;
    std::string piece(available, '\0');
    DWORD read = 0;
    if (!WinHttpReadData(r.request, &piece[0], available, &read)) return text + "read error " + std::to_string(probe::err());
    text.append(piece, 0, read);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    probe::line("http", "no peer given");
    return 1;
  }
  const auto plain = static_cast<INTERNET_PORT>(std::atoi(argv[1]));
  const auto secure = static_cast<INTERNET_PORT>(std::atoi(argv[2]));
  HINTERNET session = WinHttpOpen(L"kq-probe", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) {
    probe::line("http", "open error %u", probe::err());
    return 1;
  }
  // What the peer saw of the headers a caller may set itself.
  struct Case {
    const char* name;
    const wchar_t* verb;
    const char* body;
  } cases[] = {
      {"http.headers.get", L"GET", ""},         {"http.headers.post", L"POST", ""},
      {"http.headers.put", L"PUT", ""},         {"http.headers.delete", L"DELETE", ""},
      {"http.headers.options", L"OPTIONS", ""}, {"http.headers.patch", L"PATCH", ""},
      {"http.headers.post_body", L"POST", "a=1"},
  };
  for (const Case& c : cases) probe::line(c.name, "%s", exchange(session, plain, c.verb, L"/headers", false, c.body).c_str());
  probe::line("http.redirect.https_to_http", "%s", exchange(session, secure, L"GET", L"/down", true, "").c_str());
  probe::line("http.redirect.https_to_https", "%s", exchange(session, secure, L"GET", L"/up", true, "").c_str());
  WinHttpCloseHandle(session);
  return 0;
}
