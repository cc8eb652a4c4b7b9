// WinHTTP's synchronous requests against the loopback kit: the call order, the body in
// both framings, header queries and the failures a caller sees.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kq/testing/event.h"
#include "kq/testing/eventually.h"
#include "kq/testing/hold.h"
#include "kq/testing/net/test_ca.h"
#include "kq/machine/certificates.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/net/http_server.h"
#include "kq/testing/net/proxies.h"

namespace {

using namespace kq::testing::net;
using namespace std::chrono_literals;

// Owns a test's three WinHTTP handles and closes them child first (request, then connection, then
// session) at scope exit. A test that closes one itself sets the member to null, so it is not
// closed twice.
struct Handles {
  HINTERNET session = nullptr, connect = nullptr, request = nullptr;
  ~Handles() {
    for (HINTERNET h : {request, connect, session})
      if (h) WinHttpCloseHandle(h);
  }
};

// Session, connection and request to 127.0.0.1:port.
void open(Handles& h, uint16_t port, const wchar_t* verb, const wchar_t* object) {
  // Sets up a direct connection with no proxy, so every request goes straight to the loopback
  // server.
  h.session = WinHttpOpen(L"kq-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  ASSERT_NE(h.session, nullptr);
  h.connect = WinHttpConnect(h.session, L"127.0.0.1", port, 0);
  ASSERT_NE(h.connect, nullptr);
  // WINHTTP_FLAG_ESCAPE_DISABLE turns off the escaping of unsafe characters in the object, so the
  // target is sent as given; GetReturnsStatusHeadersAndBody checks that the server sees it
  // verbatim.
  h.request = WinHttpOpenRequest(h.connect, verb, object, nullptr, nullptr, nullptr, WINHTTP_FLAG_ESCAPE_DISABLE);
  // A failed ASSERT here leaves only open itself. The calling test goes on, with null handles that
  // its own calls then fail on.
  ASSERT_NE(h.request, nullptr);
}

// A GET of /x whose reports go to `callback` with `context`.
void open_watched(Handles& h, uint16_t port, void* context, WINHTTP_STATUS_CALLBACK callback, DWORD notifications) {
  open(h, port, L"GET", L"/x");
  DWORD_PTR value = reinterpret_cast<DWORD_PTR>(context);
  // The context value is the pointer that the callback later receives as its DWORD_PTR context.
  ASSERT_TRUE(WinHttpSetOption(h.request, WINHTTP_OPTION_CONTEXT_VALUE, &value, sizeof value));
  // Installing the first callback on a handle returns the previous one, which is null.
  ASSERT_EQ(WinHttpSetStatusCallback(h.request, callback, notifications, 0), nullptr);
}

// The first call, with a null buffer, only asks for the size in bytes. Success there means the
// header is empty. Any error other than ERROR_INSUFFICIENT_BUFFER comes back as its code in angle
// brackets, so a failing comparison shows the code.
std::wstring header_text(HINTERNET request, DWORD level) {
  DWORD size = 0;
  if (WinHttpQueryHeaders(request, level, nullptr, nullptr, &size, nullptr)) return {};
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return L"<" + std::to_wstring(GetLastError()) + L">";
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, level, nullptr, text.data(), &size, nullptr)) return L"<failed>";
  // After the second call, size holds the bytes written without the terminator, so the string is
  // cut to that many units.
  text.resize(size / sizeof(wchar_t));
  return text;
}

// Reads until WinHttpQueryDataAvailable reports 0 bytes, which marks the end of the body. A
// failure returns marked text instead of the body, so a comparison with the expected body fails
// visibly.
std::string read_all(HINTERNET request) {
  std::string body;
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) return "<failed " + std::to_string(GetLastError()) + ">";
    if (available == 0) return body;
    std::string piece(available, '\0');
    DWORD read = 0;
    if (!WinHttpReadData(request, piece.data(), available, &read)) return "<failed>";
    // Only the bytes actually read are kept, which may be fewer than announced.
    body.append(piece.data(), read);
  }
}

class WinHttp : public kq::testing::MachineTest {};

TEST_F(WinHttp, GetReturnsStatusHeadersAndBody) {
  HttpServer server;
  Reply reply = Reply::text(404, "not here");
  // Two headers with one name must come through as two separate lines in the raw headers, not
  // merged into one.
  reply.headers = {{"X-Twice", "a"}, {"X-Twice", "b"}, {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}};
  server.route("/thing", reply);
  Handles h;
  open(h, server.port(), L"GET", L"/thing?x=1");
  // Length -1 means the string is null-terminated. The coalesce flag only matters if an X-Mine
  // header were already present.
  ASSERT_TRUE(WinHttpAddRequestHeaders(h.request, L"X-Mine: 1\r\n", static_cast<DWORD>(-1),
                                       WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA));
  // Headers passed to WinHttpSendRequest go out together with those added before the send.
  ASSERT_TRUE(WinHttpSendRequest(h.request, L"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n",
                                 static_cast<DWORD>(-1), nullptr, 0, 0, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(h.request, nullptr));

  DWORD status = 0, size = sizeof status;
  // WINHTTP_QUERY_FLAG_NUMBER returns the status as a DWORD instead of text, and size must be the
  // DWORD's 4 bytes.
  ASSERT_TRUE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status,
                                  &size, nullptr));
  EXPECT_EQ(status, 404u);
  EXPECT_EQ(header_text(h.request, WINHTTP_QUERY_STATUS_TEXT), L"Not Found");
  const std::wstring raw = header_text(h.request, WINHTTP_QUERY_RAW_HEADERS_CRLF);
  // rfind starting at position 0 checks that the raw text begins with the status line.
  EXPECT_EQ(raw.rfind(L"HTTP/1.1 404 Not Found\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find(L"X-Twice: a\r\nX-Twice: b\r\n"), std::wstring::npos) << raw;
  SYSTEMTIME modified{};
  size = sizeof modified;
  // WINHTTP_QUERY_FLAG_SYSTEMTIME parses the date. 6 Nov 1994 was a Sunday, hence wDayOfWeek 0.
  ASSERT_TRUE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_LAST_MODIFIED | WINHTTP_QUERY_FLAG_SYSTEMTIME, nullptr,
                                  &modified, &size, nullptr));
  EXPECT_EQ(modified.wYear, 1994);
  EXPECT_EQ(modified.wMonth, 11);
  EXPECT_EQ(modified.wDayOfWeek, 0);
  EXPECT_EQ(modified.wHour, 8);

  // A header that is not there, and a buffer too small for one that is.
  size = 4096;
  wchar_t buffer[2048];
  // The size is given in bytes: 4096 bytes is the buffer's 2048 wchar_t.
  EXPECT_FALSE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_CUSTOM, L"X-None", buffer, &size, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_HEADER_NOT_FOUND));
  size = 2;
  EXPECT_FALSE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_CONTENT_LENGTH, nullptr, buffer, &size, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(size, 2 * sizeof(wchar_t));  // "8" and its terminator

  // Reading after all the header queries still returns the whole body.
  EXPECT_EQ(read_all(h.request), "not here");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/thing?x=1");
  EXPECT_EQ(seen[0].header("User-Agent"), "kq-test");
  EXPECT_EQ(seen[0].header("X-Mine"), "1");
  EXPECT_EQ(seen[0].header("If-Modified-Since"), "Sun, 06 Nov 1994 08:49:37 GMT");
  // WinHTTP added no Expect header of its own.
  EXPECT_FALSE(seen[0].has_header("Expect"));
}

TEST_F(WinHttp, BodiesGoOutWithTheirLengthOrChunked) {
  HttpServer server;
  server.route("/up", Reply::text(200, "ok"));
  // A 100000-byte payload, written below in pieces of 65536 and 34464 bytes.
  const std::string payload(100000, 'p');
  {
    Handles h;
    open(h, server.port(), L"POST", L"/up");
    // The total length is announced at send, so the request goes out with Content-Length, and
    // WinHttpWriteData needs no framing.
    ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, static_cast<DWORD>(payload.size()), 0));
    for (size_t at = 0; at < payload.size(); at += 65536) {
      DWORD written = 0;
      const DWORD n = static_cast<DWORD>(std::min<size_t>(65536, payload.size() - at));
      ASSERT_TRUE(WinHttpWriteData(h.request, payload.data() + at, n, &written));
      // Each synchronous write must report all of its bytes as written.
      EXPECT_EQ(written, n);
    }
    ASSERT_TRUE(WinHttpReceiveResponse(h.request, nullptr));
    EXPECT_EQ(read_all(h.request), "ok");
  }
  {
    Handles h;
    open(h, server.port(), L"PUT", L"/up");
    // With chunked encoding and no announced length, the caller writes the chunk framing itself.
    // An empty Expect header is sent as given, as the server checks below confirm.
    ASSERT_TRUE(WinHttpSendRequest(h.request, L"Transfer-Encoding: chunked\r\nExpect:\r\n", static_cast<DWORD>(-1),
                                   nullptr, 0, 0, 0));
    // Chunk size 0x1a (26 bytes of c), then 3 bytes of end, then the empty last chunk. The server
    // must reassemble 26 c's followed by end.
    for (const std::string& piece : {std::string("1a\r\n") + std::string(26, 'c') + "\r\n", std::string("3\r\nend\r\n"),
                                    std::string("0\r\n\r\n")}) {
      DWORD written = 0;
      ASSERT_TRUE(WinHttpWriteData(h.request, piece.data(), static_cast<DWORD>(piece.size()), &written));
    }
    ASSERT_TRUE(WinHttpReceiveResponse(h.request, nullptr));
    EXPECT_EQ(read_all(h.request), "ok");
  }
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("Content-Length"), "100000");
  EXPECT_EQ(seen[0].body, payload);
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].header("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(seen[1].has_header("Expect"));
  // Present but empty: has_header and header tell the two cases apart.
  EXPECT_EQ(seen[1].header("Expect"), "");
  EXPECT_EQ(seen[1].body, std::string(26, 'c') + "end");
}

// Only the caller's headers go out, beside those WinHTTP writes itself (Host, User-Agent,
// Content-Length of a POST, a PUT or a body): no form Content-Type on a verb that may carry
// a body, no Accept.
TEST_F(WinHttp, OnlyTheCallersHeadersGoOut) {
  HttpServer server;
  server.route("/x", Reply::text(200, "ok"));
  // Each case is one request: the verb, the body written after the send, any extra headers, and
  // the Content-Type and Content-Length the server must see. A null expectation means that header
  // must be absent.
  struct Case {
    const wchar_t* verb;
    std::string body;
    const wchar_t* headers;
    const char* contentType;  // null: none
    const char* length;       // null: none
  } cases[] = {
      {L"POST", "", nullptr, nullptr, "0"},
      {L"PUT", "", nullptr, nullptr, "0"},
      {L"DELETE", "", nullptr, nullptr, nullptr},
      {L"OPTIONS", "", nullptr, nullptr, nullptr},
      {L"PATCH", "", nullptr, nullptr, nullptr},
      {L"PATCH", "data", nullptr, nullptr, "4"},
      {L"POST", "a=1", L"Content-Type: text/plain\r\n", "text/plain", "3"},
      {L"GET", "", L"Accept: text/html\r\n", nullptr, nullptr},
      {L"GET", "query", nullptr, nullptr, "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.verb, c.verb + wcslen(c.verb)) + " " + c.body);
    // The request count is taken before each case, so the case checks only the one request it
    // adds.
    const size_t before = server.requests().size();
    Handles h;
    open(h, server.port(), c.verb, L"/x");
    // The header length is 0 for null headers and -1 for a null-terminated string. The body length
    // is announced here and written below.
    ASSERT_TRUE(WinHttpSendRequest(h.request, c.headers, c.headers ? static_cast<DWORD>(-1) : 0, nullptr, 0,
                                   static_cast<DWORD>(c.body.size()), 0));
    DWORD written = 0;
    if (!c.body.empty()) {
      ASSERT_TRUE(WinHttpWriteData(h.request, c.body.data(), static_cast<DWORD>(c.body.size()), &written));
    }
    ASSERT_TRUE(WinHttpReceiveResponse(h.request, nullptr));
    ASSERT_EQ(server.requests().size(), before + 1);
    const Request seen = server.requests().back();
    EXPECT_EQ(seen.body, c.body);
    // Content-Type appears only when the case's own headers carry one, whatever the verb.
    EXPECT_EQ(seen.has_header("Content-Type"), c.contentType != nullptr);
    if (c.contentType) {
      EXPECT_EQ(seen.header("Content-Type"), c.contentType);
    }
    EXPECT_EQ(seen.has_header("Content-Length"), c.length != nullptr);
    if (c.length) {
      EXPECT_EQ(seen.header("Content-Length"), c.length);
    }
    // Accept must be present exactly when the case's own headers begin with it.
    const bool acceptAsked = c.headers && std::wstring(c.headers).starts_with(L"Accept");
    EXPECT_EQ(seen.has_header("Accept"), acceptAsked);
    EXPECT_FALSE(seen.has_header("Expect"));
    EXPECT_EQ(seen.header("User-Agent"), "kq-test");
  }
  // The answer to HEAD has no body: one for the request is refused, not dropped; the same
  // request then goes without one.
  const size_t before = server.requests().size();
  Handles h;
  open(h, server.port(), L"HEAD", L"/x");
  // A HEAD that announces a 4-byte body is refused before anything is sent.
  EXPECT_FALSE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 4, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A chunked HEAD is refused in the same way.
  EXPECT_FALSE(WinHttpSendRequest(h.request, L"Transfer-Encoding: chunked\r\n", static_cast<DWORD>(-1), nullptr, 0, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Neither refusal reached the server.
  EXPECT_EQ(server.requests().size(), before);
  // The same handle can still be sent without a body after both refusals.
  ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(h.request, nullptr));
  ASSERT_EQ(server.requests().size(), before + 1);
  EXPECT_EQ(server.requests().back().method, "HEAD");
  EXPECT_FALSE(server.requests().back().has_header("Transfer-Encoding"));
}

TEST_F(WinHttp, FailuresCarryWinHttpCodes) {
  // A refused port.
  {
    RefusingPort refusing;
    Handles h;
    open(h, refusing.port(), L"GET", L"/");
    // The refused connection makes the synchronous send itself fail, before any response is
    // awaited.
    EXPECT_FALSE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_CANNOT_CONNECT));
  }
  // A server slower than the receive time-out.
  HttpServer server;
  Reply slow = Reply::text(200, "late");
  // A 5 s delay against the 300 ms receive time-out set below.
  slow.delay = 5s;
  server.route("/slow", slow);
  {
    Handles h;
    open(h, server.port(), L"GET", L"/slow");
    // The four time-outs are resolve 0 (no limit), connect 30 s, and send and receive 300 ms each.
    ASSERT_TRUE(WinHttpSetTimeouts(h.request, 0, 30000, 300, 300));
    ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
    EXPECT_FALSE(WinHttpReceiveResponse(h.request, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
  }
  // Closed by another thread while the call waits for a server that never answers: the
  // call fails at once (12017; or the handle is already gone when it starts).
  Reply hang;
  hang.hang = true;
  server.route("/hang", hang);
  {
    Handles h;
    open(h, server.port(), L"GET", L"/hang");
    ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
    // The request handle is captured by value, so the other thread closes it while this thread
    // still waits in WinHttpReceiveResponse.
    std::thread closer([&server, request = h.request] {
      // The server has seen /slow before this point, so a count of 2 means the /hang request has
      // arrived before the close.
      kq::testing::eventually([&] { return server.requests().size() == 2; });
      WinHttpCloseHandle(request);
    });
    EXPECT_FALSE(WinHttpReceiveResponse(h.request, nullptr));
    const DWORD error = GetLastError();
    closer.join();
    // The other thread has already closed the handle, so it is nulled to keep Handles from closing
    // it again.
    h.request = nullptr;
    EXPECT_TRUE(error == ERROR_WINHTTP_OPERATION_CANCELLED || error == ERROR_INVALID_HANDLE) << error;
  }
  // Options the stand-in does not know, and TLS 1.0 alone is still a protocol it offers.
  Handles h;
  open(h, server.port(), L"GET", L"/");
  DWORD value = 0;
  // An option number that WinHTTP does not know is refused with ERROR_WINHTTP_INVALID_OPTION.
  EXPECT_FALSE(WinHttpSetOption(h.request, 12345, &value, sizeof value));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INVALID_OPTION));
  value = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  // WINHTTP_OPTION_SECURE_PROTOCOLS is set on the session handle, not on the request.
  EXPECT_TRUE(WinHttpSetOption(h.session, WINHTTP_OPTION_SECURE_PROTOCOLS, &value, sizeof value));
  value = 0x40000;
  EXPECT_FALSE(WinHttpSetOption(h.session, WINHTTP_OPTION_SECURE_PROTOCOLS, &value, sizeof value));
}

// What an asynchronous request reported, in order.
struct Notes {
  // status is the notification. value is the read length, the WINHTTP_ASYNC_RESULT error, or the
  // DWORD that info points to. api is the failed call's id, taken from a REQUEST_ERROR.
  struct Note {
    DWORD status;
    DWORD value;  // the DWORD, the read length, the error, or the flags
    DWORD api = 0;
  };
  // Guards notes, redirects and thread, which the callback writes from WinHTTP's threads.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Note> notes;
  std::vector<std::wstring> redirects;  // the URL of each REDIRECT
  // The id of the thread that ran the latest callback.
  DWORD thread = 0;

  // Decodes info by status before taking the lock. READ_COMPLETE gives the byte count in length,
  // REQUEST_ERROR gives a WINHTTP_ASYNC_RESULT, and any other status whose info is one DWORD gives
  // that DWORD. Everything else leaves value at 0.
  static void CALLBACK callback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* self = reinterpret_cast<Notes*>(context);
    Note note{status, 0};
    if (status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE) note.value = length;
    else if (status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
      note.api = static_cast<DWORD>(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwResult);
      note.value = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
    } else if (info && length == sizeof(DWORD)) note.value = *static_cast<DWORD*>(info);
    std::lock_guard guard(self->lock);
    // A REDIRECT's info is the new URL, with its length in characters; it is copied into a
    // wstring.
    if (status == WINHTTP_CALLBACK_STATUS_REDIRECT) self->redirects.emplace_back(static_cast<wchar_t*>(info), length);
    self->thread = GetCurrentThreadId();
    self->notes.push_back(note);
    // Wakes every until() waiting for a status.
    self->changed.notify_all();
  }
  // The notes once one of `status` came.
  std::vector<Note> until(DWORD status) {
    // Waits up to 20 s, then returns a copy of all notes, so on a time-out the caller sees what
    // did come and its check fails. An earlier note of the same status also satisfies the wait, so
    // tests clear notes before waiting for a second one.
    std::unique_lock guard(lock);
    changed.wait_for(guard, 20s, [&] {
      for (const Note& n : notes)
        if (n.status == status) return true;
      return false;
    });
    return notes;
  }
  std::vector<DWORD> statuses() {
    // Only the statuses, in arrival order, read under the lock.
    std::lock_guard guard(lock);
    std::vector<DWORD> out;
    for (const Note& n : notes) out.push_back(n.status);
    return out;
  }
};

// An asynchronous session and request to 127.0.0.1:port with the callback installed.
void open_async(Handles& h, Notes& notes, uint16_t port, const wchar_t* verb, DWORD flags = 0) {
  // WINHTTP_FLAG_ASYNC makes the request's calls return at once and complete through the callback.
  h.session = WinHttpOpen(L"kq-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
  ASSERT_NE(h.session, nullptr);
  h.connect = WinHttpConnect(h.session, L"127.0.0.1", port, 0);
  h.request = WinHttpOpenRequest(h.connect, verb, L"/x", nullptr, nullptr, nullptr, flags);
  ASSERT_NE(h.request, nullptr);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&notes);
  ASSERT_TRUE(WinHttpSetOption(h.request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context));
  // All notifications are asked for, so the notes hold the whole sequence.
  ASSERT_EQ(WinHttpSetStatusCallback(h.request, &Notes::callback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0), nullptr);
}

// Closes the request and waits for its last notification: the notes may go then.
void close_async(Handles& h, Notes& notes) {
  // HANDLE_CLOSING is awaited before returning, because until then the callback may still use its
  // pointer to notes.
  ASSERT_TRUE(WinHttpCloseHandle(h.request));
  h.request = nullptr;
  notes.until(WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING);
}

TEST_F(WinHttp, AsynchronousCallsCompleteThroughTheCallbackInOrder) {
  HttpServer server;
  server.route("/x", Reply::text(200, "async body"));
  Notes notes;
  Handles h;
  open_async(h, notes, server.port(), L"POST");
  // A 4-byte body is announced at send. It may only be written once SENDREQUEST_COMPLETE has come.
  ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 4, 0));
  notes.until(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
  DWORD written = 99;
  ASSERT_TRUE(WinHttpWriteData(h.request, "ping", 4, &written));
  EXPECT_EQ(written, 0u) << "nothing is written before the completion";
  notes.until(WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE);
  ASSERT_TRUE(WinHttpReceiveResponse(h.request, nullptr));
  notes.until(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);
  // With a null count pointer, the count arrives as the value of the DATA_AVAILABLE note.
  ASSERT_TRUE(WinHttpQueryDataAvailable(h.request, nullptr));
  auto seen = notes.until(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE);
  const DWORD available = seen.back().value;
  // 10 bytes, the length of "async body".
  ASSERT_EQ(available, 10u);
  // Sixteen zeroed bytes: after a 10-byte read, the remaining zeros end the string for the
  // comparison.
  char buffer[16] = {};
  ASSERT_TRUE(WinHttpReadData(h.request, buffer, available, nullptr));
  seen = notes.until(WINHTTP_CALLBACK_STATUS_READ_COMPLETE);
  EXPECT_EQ(seen.back().value, 10u);
  EXPECT_EQ(std::string(buffer), "async body");
  // Cleared so that the next until waits for a new DATA_AVAILABLE rather than finding the earlier
  // one.
  notes.notes.clear();
  ASSERT_TRUE(WinHttpQueryDataAvailable(h.request, nullptr));
  seen = notes.until(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE);
  EXPECT_EQ(seen.back().value, 0u) << "the end";

  // The connection's addresses, as Winsock writes them.
  WINHTTP_CONNECTION_INFO info{};
  DWORD size = sizeof info;
  ASSERT_TRUE(WinHttpQueryOption(h.request, WINHTTP_OPTION_CONNECTION_INFO, &info, &size));
  // 260 bytes: the 4-byte cbSize plus two 128-byte SOCKADDR_STORAGE addresses.
  EXPECT_EQ(size, 260u);
  wchar_t text[64];
  DWORD length = 64;
  ASSERT_EQ(WSAAddressToStringW(reinterpret_cast<LPSOCKADDR>(&info.RemoteAddress), sizeof info.RemoteAddress, nullptr,
                                text, &length),
            0);
  EXPECT_EQ(std::wstring(text), L"127.0.0.1:" + std::to_wstring(server.port()));
  length = 3;
  EXPECT_EQ(WSAAddressToStringW(reinterpret_cast<LPSOCKADDR>(&info.RemoteAddress), sizeof info.RemoteAddress, nullptr,
                                text, &length),
            SOCKET_ERROR);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAEFAULT));
  EXPECT_EQ(length, 11u + std::to_wstring(server.port()).size());

  // Closing reports HANDLE_CLOSING last, on the request's own thread.
  notes.notes.clear();
  close_async(h, notes);
  EXPECT_EQ(notes.statuses(), std::vector<DWORD>{WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING});
  // The callback ran on a thread of WinHTTP's, not on the test's thread.
  EXPECT_NE(notes.thread, GetCurrentThreadId());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "ping");
}

TEST_F(WinHttp, AsynchronousFailuresAreReportedAsRequestErrors) {
  // Adds the test CA to the machine's roots, so each case below fails on its certificate's own
  // kind.
  kq::machine::certificates::add_roots(kq::testing::net::test_ca_pem());
  RefusingPort refusing;
  {
    Notes notes;
    Handles h;
    open_async(h, notes, refusing.port(), L"GET");
    ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
    const auto seen = notes.until(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR);
    // api names the call whose asynchronous work failed, here the send.
    EXPECT_EQ(seen.back().api, static_cast<DWORD>(API_SEND_REQUEST));
    EXPECT_EQ(seen.back().value, static_cast<DWORD>(ERROR_WINHTTP_CANNOT_CONNECT));
    close_async(h, notes);
  }
  // TLS verification: the certificate's flags first.
  struct Case {
    CertKind kind;
    DWORD flags;
  } cases[] = {{CertKind::UnknownCa, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA},
               {CertKind::WrongName, WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID},
               {CertKind::Expired, WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    HttpServer server({.tls = true, .certificate = c.kind});
    Notes notes;
    Handles h;
    open_async(h, notes, server.port(), L"GET", WINHTTP_FLAG_SECURE);
    ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
    const auto seen = notes.until(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR);
    ASSERT_GE(seen.size(), 2u);
    // The SECURE_FAILURE note carrying the flags comes just before the REQUEST_ERROR.
    EXPECT_EQ(seen[seen.size() - 2].status, static_cast<DWORD>(WINHTTP_CALLBACK_STATUS_SECURE_FAILURE));
    EXPECT_EQ(seen[seen.size() - 2].value, c.flags);
    EXPECT_EQ(seen.back().value, static_cast<DWORD>(ERROR_WINHTTP_SECURE_FAILURE));
    // The handshake failed before any HTTP was sent, so the server saw no request.
    EXPECT_TRUE(server.requests().empty());
    close_async(h, notes);
  }
}

// Through a named proxy, an HTTPS request tunnels: the caller sees the server's answer,
// not the proxy's "200" to CONNECT.
TEST_F(WinHttp, ASecureRequestThroughAProxySeesTheServersAnswer) {
  kq::machine::certificates::add_roots(kq::testing::net::test_ca_pem());
  HttpServer server({.tls = true});
  server.route("/", Reply::text(500, "server"));
  ForwardProxy proxy;
  const std::wstring proxyName = L"127.0.0.1:" + std::to_wstring(proxy.port());
  Handles h;
  // A named proxy with no bypass list, so even the loopback server is reached through it.
  h.session = WinHttpOpen(L"kq-test", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxyName.c_str(), WINHTTP_NO_PROXY_BYPASS, 0);
  ASSERT_NE(h.session, nullptr);
  h.connect = WinHttpConnect(h.session, L"localhost", server.port(), 0);
  ASSERT_NE(h.connect, nullptr);
  h.request = WinHttpOpenRequest(h.connect, L"GET", L"/", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE);
  ASSERT_NE(h.request, nullptr);
  ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(h.request, nullptr));
  DWORD status = 0, size = sizeof status;
  ASSERT_TRUE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status,
                                  &size, nullptr));
  // 500 is the server's status, which the caller must see in place of the proxy's reply to
  // CONNECT.
  EXPECT_EQ(status, 500u);
  EXPECT_EQ(read_all(h.request), "server");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // One CONNECT: the GET itself travels inside the tunnel, so the proxy never sees it.
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
}

// A synchronous exchange: the request with its body written in one piece, the response's
// status, raw headers and body, or the failure at the step it came.
struct Exchange {
  DWORD error = 0;      // 0: every step succeeded
  const char* step = "";  // the call that failed
  // status, raw and body are filled only when every step succeeded.
  DWORD status = 0;
  std::wstring raw;
  std::string body;
};

// Runs add headers, send with the body's length, write and receive in that order, and stops at the
// first failing call. A failed status query leaves status at 0.
Exchange round_trip(Handles& h, const std::string& body, const wchar_t* headers = nullptr) {
  Exchange out;
  // GetLastError is read first, before any other call can change it.
  const auto failed = [&](const char* step) {
    out.error = GetLastError();
    out.step = step;
    return out;
  };
  if (headers && !WinHttpAddRequestHeaders(h.request, headers, static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD))
    return failed("add");
  if (!WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, static_cast<DWORD>(body.size()), 0)) return failed("send");
  DWORD written = 0;
  // An empty body skips the write, since 0 bytes were announced at send.
  if (!body.empty() && !WinHttpWriteData(h.request, body.data(), static_cast<DWORD>(body.size()), &written))
    return failed("write");
  if (!WinHttpReceiveResponse(h.request, nullptr)) return failed("receive");
  DWORD size = sizeof out.status;
  WinHttpQueryHeaders(h.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &out.status, &size,
                      nullptr);
  out.raw = header_text(h.request, WINHTTP_QUERY_RAW_HEADERS_CRLF);
  out.body = read_all(h.request);
  return out;
}

// "<method> <target>" of the requests a server saw from the `from`th on.
std::vector<std::string> seen_since(const HttpServer& server, size_t from) {
  std::vector<std::string> out;
  const auto requests = server.requests();
  for (size_t i = from; i < requests.size(); ++i) out.push_back(requests[i].method + " " + requests[i].target);
  return out;
}

// A server with the redirects of the tests: each status to "/small" or to "/echo" (which
// answers with the method and body it got), a chain of three, and "/hop?n=N", N hops long.
void route_redirects(HttpServer& server) {
  Reply small = Reply::text(200, "hello");
  small.headers.emplace_back("X-Final", "yes");
  server.route("/small", small);
  // /echo answers with METHOD:body, so a case can see whether a hop kept its method and resent the
  // body. GET: means the hop became a GET with no body.
  server.route("/echo", [](const Request& r) { return Reply::text(200, r.method + ":" + r.body); });
  for (int status : {301, 302, 303, 307, 308}) {
    Reply moved = Reply::redirect(status, "/small");
    // The redirect's own body, which is what the caller gets when redirects are disabled.
    moved.body = "moved";
    server.route("/to-small/" + std::to_string(status), moved);
    server.route("/to-echo/" + std::to_string(status), Reply::redirect(status, "/echo"));
  }
  server.route("/chain", Reply::redirect(301, "/chain2"));
  server.route("/chain2", Reply::redirect(302, "chain3"));  // relative to the folder
  server.route("/chain3", Reply::redirect(307, "/small"));
  server.route("/hop", [](const Request& r) {
    // n is read from after n= in the target. /hop?n=2 leads to /hop?n=1, then to /hop?n=0, which
    // answers landed: n hops, n + 1 requests.
    const int n = std::stoi(r.target.substr(r.target.find("n=") + 2));
    return n > 0 ? Reply::redirect(302, "/hop?n=" + std::to_string(n - 1)) : Reply::text(200, "landed");
  });
}

// Redirects end at the final answer, whose status, headers and body the caller gets: 303,
// and 301 or 302 after a POST, ask the target with GET; 307 and 308 keep the method and
// send the body again. Ten hops are followed, the eleventh fails at the receive step.
TEST_F(WinHttp, RedirectsEndAtTheFinalAnswer) {
  HttpServer server;
  route_redirects(server);
  // error and step are what round_trip must report. seen is the exact list of requests, or empty
  // for the hop cases, whose requests are counted instead.
  struct Case {
    const wchar_t* verb;
    const char* path;
    std::string body;
    DWORD disable;
    DWORD error;
    const char* step;
    DWORD status;
    std::string answer;
    std::vector<std::string> seen;
  };
  // A 301 or 302 turns only a POST into a GET: the PUT with 301 keeps its method and body, while a
  // 303 turns a PUT into a GET too.
  const Case cases[] = {
      {L"GET", "/to-small/301", "", 0, 0, "", 200, "hello", {"GET /to-small/301", "GET /small"}},
      {L"GET", "/to-small/302", "", 0, 0, "", 200, "hello", {"GET /to-small/302", "GET /small"}},
      {L"POST", "/to-echo/302", "payload", 0, 0, "", 200, "GET:", {"POST /to-echo/302", "GET /echo"}},
      {L"POST", "/to-echo/303", "payload", 0, 0, "", 200, "GET:", {"POST /to-echo/303", "GET /echo"}},
      {L"PUT", "/to-echo/303", "payload", 0, 0, "", 200, "GET:", {"PUT /to-echo/303", "GET /echo"}},
      {L"POST", "/to-echo/307", "payload", 0, 0, "", 200, "POST:payload", {"POST /to-echo/307", "POST /echo"}},
      {L"PUT", "/to-echo/308", "data", 0, 0, "", 200, "PUT:data", {"PUT /to-echo/308", "PUT /echo"}},
      {L"PUT", "/to-echo/301", "data", 0, 0, "", 200, "PUT:data", {"PUT /to-echo/301", "PUT /echo"}},
      {L"GET", "/chain", "", 0, 0, "", 200, "hello", {"GET /chain", "GET /chain2", "GET /chain3", "GET /small"}},
      {L"GET", "/to-small/302", "", WINHTTP_DISABLE_REDIRECTS, 0, "", 302, "moved", {"GET /to-small/302"}},
      {L"GET", "/hop?n=10", "", 0, 0, "", 200, "landed", {}},
      {L"GET", "/hop?n=11", "", 0, ERROR_WINHTTP_REDIRECT_FAILED, "receive", 0, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t before = server.requests().size();
    Handles h;
    const std::wstring path(c.path, c.path + std::strlen(c.path));
    open(h, server.port(), c.verb, path.c_str());
    DWORD disable = c.disable;
    // Set on every case; 0 disables nothing, so only the case with WINHTTP_DISABLE_REDIRECTS stops
    // at the first answer.
    ASSERT_TRUE(WinHttpSetOption(h.request, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable));
    const Exchange x = round_trip(h, c.body);
    EXPECT_EQ(x.error, c.error);
    EXPECT_STREQ(x.step, c.step);
    // The hop chains: ten hops end at the eleventh request; one more is refused after it.
    if (c.seen.empty()) {
      // /hop?n=10 makes 11 requests and lands. /hop?n=11 also makes 11 requests, n=11 down to n=1,
      // and the hop to n=0 is refused, so that target is never asked.
      EXPECT_EQ(seen_since(server, before).size(), 11u);
    }
    // A failed exchange has no status or body to check.
    if (c.error) continue;
    EXPECT_EQ(x.status, c.status);
    EXPECT_EQ(x.body, c.answer);
    if (c.status == 200 && c.answer == "hello") {
      EXPECT_EQ(x.raw.rfind(L"HTTP/1.1 200 OK\r\n", 0), 0u) << x.raw;
      EXPECT_NE(x.raw.find(L"X-Final: yes\r\n"), std::wstring::npos) << x.raw;
      // Only the final answer's headers come through, with no Location from the hops.
      EXPECT_EQ(x.raw.find(L"Location:"), std::wstring::npos) << "no header of a hop: " << x.raw;
    }
    if (!c.seen.empty()) {
      EXPECT_EQ(seen_since(server, before), c.seen);
    }
  }
}

// Hops within the policy WinHTTP follows by default: a hop from https to http is not
// followed and fails the receive step with ERROR_WINHTTP_REDIRECT_FAILED in both modes, and
// a hop to another server takes neither the caller's Authorization and Cookie headers nor
// the server credentials along.
TEST_F(WinHttp, RedirectsKeepToTheDefaultPolicy) {
  kq::machine::certificates::add_roots(kq::testing::net::test_ca_pem());
  HttpServer plain, other;
  route_redirects(plain);
  // /away sends the client to the plain server by its full URL, while /here stays on the same
  // server.
  other.route("/away", Reply::redirect(302, plain.url("/echo")));
  other.route("/here", Reply::redirect(302, "/mine"));
  other.route("/mine", Reply::text(200, "mine"));
  HttpServer secure({.tls = true});
  // /down leaves https for plain http, while /up stays on https, naming localhost.
  secure.route("/down", Reply::redirect(302, plain.url("/small")));
  secure.route("/up", Reply::redirect(302, secure.url("/small", "localhost")));
  secure.route("/small", Reply::text(200, "secure"));
  // Opens a TLS GET on the secure server in the given mode. The handles are not checked here; the
  // callers assert what they need.
  const auto open_secure = [&](Handles& h, const wchar_t* path, DWORD flags) {
    h.session = WinHttpOpen(L"kq-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, flags);
    h.connect = WinHttpConnect(h.session, L"localhost", secure.port(), 0);
    h.request = WinHttpOpenRequest(h.connect, L"GET", path, nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE);
  };
  {
    Handles h;
    open_secure(h, L"/down", 0);
    ASSERT_NE(h.request, nullptr);
    const Exchange x = round_trip(h, "");
    EXPECT_EQ(x.error, static_cast<DWORD>(ERROR_WINHTTP_REDIRECT_FAILED));
    EXPECT_STREQ(x.step, "receive");
  }
  {
    Notes notes;
    Handles h;
    open_secure(h, L"/down", WINHTTP_FLAG_ASYNC);
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&notes);
    ASSERT_TRUE(WinHttpSetOption(h.request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context));
    // The same context and callback as open_async sets, on a handle opened by open_secure.
    WinHttpSetStatusCallback(h.request, &Notes::callback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
    ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
    // The send must complete before the response is asked for.
    notes.until(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
    ASSERT_TRUE(WinHttpReceiveResponse(h.request, nullptr));
    const auto seen = notes.until(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR);
    EXPECT_EQ(seen.back().api, static_cast<DWORD>(API_RECEIVE_RESPONSE));
    EXPECT_EQ(seen.back().value, static_cast<DWORD>(ERROR_WINHTTP_REDIRECT_FAILED));
    close_async(h, notes);
  }
  // /down was followed in neither mode, so the plain server saw nothing.
  EXPECT_TRUE(plain.requests().empty());
  {
    Handles h;  // https to https is followed
    open_secure(h, L"/up", 0);
    const Exchange x = round_trip(h, "");
    EXPECT_EQ(x.error, 0u) << x.step;
    EXPECT_EQ(x.body, "secure");
  }

  // Two headers that must not follow a hop to another server, and one that must.
  const wchar_t* secrets = L"Authorization: Bearer t0k3n\r\nCookie: c=1\r\nX-Kept: 1\r\n";
  for (const char* path : {"/away", "/here"}) {
    SCOPED_TRACE(path);
    Handles again;
    open(again, other.port(), L"GET", std::wstring(path, path + std::strlen(path)).c_str());
    EXPECT_EQ(round_trip(again, "", secrets).error, 0u);
  }
  // Only /away's hop reached plain; /here's hop went to /mine on the same server.
  ASSERT_EQ(plain.requests().size(), 1u);
  const Request elsewhere = plain.requests()[0];
  EXPECT_FALSE(elsewhere.has_header("Authorization"));
  EXPECT_FALSE(elsewhere.has_header("Cookie"));
  EXPECT_EQ(elsewhere.header("X-Kept"), "1");
  // other's last request is /mine, the hop from /here.
  const Request same = other.requests().back();
  EXPECT_EQ(same.target, "/mine");
  EXPECT_EQ(same.header("Authorization"), "Bearer t0k3n") << "the same server keeps them";
  EXPECT_EQ(same.header("Cookie"), "c=1");

  // Server credentials: sent to the server they were set for and its own hops, never to
  // another server.
  for (const char* path : {"/away", "/here"}) {
    SCOPED_TRACE(path);
    Handles again;
    open(again, other.port(), L"GET", std::wstring(path, path + std::strlen(path)).c_str());
    // Basic credentials for the server. /away's first request must already carry them, with no 401
    // asked for first.
    ASSERT_TRUE(WinHttpSetCredentials(again.request, WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC, L"user",
                                      L"secret", nullptr));
    EXPECT_EQ(round_trip(again, "").error, 0u);
  }
  ASSERT_EQ(plain.requests().size(), 2u);
  EXPECT_FALSE(plain.requests()[1].has_header("Authorization"));
  const std::string basic = "Basic dXNlcjpzZWNyZXQ=";  // user:secret
  const auto asked = other.requests();
  // Six requests on other: /away, /here and /mine from the first loop, then the same three with
  // credentials. So [3] is /away and [5] is /mine.
  ASSERT_EQ(asked.size(), 6u);
  EXPECT_EQ(asked[3].target, "/away");
  EXPECT_EQ(asked[3].header("Authorization"), basic);
  EXPECT_EQ(asked[5].target, "/mine");
  EXPECT_EQ(asked[5].header("Authorization"), basic) << "the same server keeps them";
}

// A body that a hop keeping the method must send again is kept up to 4 MiB; beyond, the
// receive step fails with ERROR_WINHTTP_RESEND_REQUEST and the target gets nothing.
TEST_F(WinHttp, ABodySentAgainIsKeptUpToItsBound) {
  HttpServer server;
  route_redirects(server);
  // Exactly 4 MiB (4194304 bytes), and then one byte more.
  for (const size_t size : {size_t{4} << 20, (size_t{4} << 20) + 1}) {
    SCOPED_TRACE(size);
    const size_t before = server.requests().size();
    Handles h;
    open(h, server.port(), L"POST", L"/to-echo/307");
    const Exchange x = round_trip(h, std::string(size, 'b'));
    const auto seen = seen_since(server, before);
    if (size == size_t{4} << 20) {
      EXPECT_EQ(x.error, 0u) << x.step;
      // /echo answers POST: followed by the body, so its answer is 5 bytes longer than what was
      // sent.
      EXPECT_EQ(x.body.size(), size + 5);
      EXPECT_EQ(seen, (std::vector<std::string>{"POST /to-echo/307", "POST /echo"}));
    } else {
      EXPECT_EQ(x.error, static_cast<DWORD>(ERROR_WINHTTP_RESEND_REQUEST));
      EXPECT_STREQ(x.step, "receive");
      EXPECT_EQ(seen, std::vector<std::string>{"POST /to-echo/307"});
    }
  }
}

// A proxy that refuses the tunnel answers in the server's place, as WinHTTP shows a 407:
// its status and headers are the response, with no body, in both modes and with a body.
TEST_F(WinHttp, AProxyRefusingTheTunnelIsTheAnswer) {
  kq::machine::certificates::add_roots(kq::testing::net::test_ca_pem());
  HttpServer server({.tls = true});
  server.route("/", Reply::text(200, "server"));
  ForwardProxy::Options refusal;
  // The cases expect this proxy's CONNECT refusal to come back as status 403.
  refusal.refuse_tunnels = 403;
  ForwardProxy forbidding(refusal);
  // A proxy that needs credentials: a tunnel asked without them must come back as 407 with
  // Proxy-Authenticate.
  ForwardProxy guarded({.user = "u", .password = "p"});
  struct Case {
    uint16_t proxy;
    const wchar_t* verb;
    std::string body;
    DWORD status;
    const wchar_t* header;
  } cases[] = {
      {forbidding.port(), L"GET", "", 403, L"X-Refused-By: kit-proxy\r\n"},
      {forbidding.port(), L"POST", "payload", 403, L"X-Refused-By: kit-proxy\r\n"},
      {guarded.port(), L"GET", "", 407, L"Proxy-Authenticate: Basic realm=\"kit\"\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::wstring proxyName = L"127.0.0.1:" + std::to_wstring(c.proxy);
    Handles h;
    h.session = WinHttpOpen(L"kq-test", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxyName.c_str(), WINHTTP_NO_PROXY_BYPASS, 0);
    h.connect = WinHttpConnect(h.session, L"localhost", server.port(), 0);
    h.request = WinHttpOpenRequest(h.connect, c.verb, L"/", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE);
    ASSERT_NE(h.request, nullptr);
    const Exchange x = round_trip(h, c.body);
    EXPECT_EQ(x.error, 0u) << x.step;
    EXPECT_EQ(x.status, c.status);
    // The refusing proxy's own header shows that the answer came from the proxy, not from the
    // server.
    EXPECT_NE(x.raw.find(c.header), std::wstring::npos) << x.raw;
    EXPECT_EQ(x.body, "");
  }
  // No tunnel was ever opened, so the server saw no request.
  EXPECT_TRUE(server.requests().empty());

  // Asynchronously: the headers, then the end of an empty body.
  Notes notes;
  Handles h;
  const std::wstring proxyName = L"127.0.0.1:" + std::to_wstring(forbidding.port());
  h.session = WinHttpOpen(L"kq-test", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxyName.c_str(), WINHTTP_NO_PROXY_BYPASS,
                          WINHTTP_FLAG_ASYNC);
  h.connect = WinHttpConnect(h.session, L"localhost", server.port(), 0);
  h.request = WinHttpOpenRequest(h.connect, L"GET", L"/", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&notes);
  ASSERT_TRUE(WinHttpSetOption(h.request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context));
  ASSERT_EQ(WinHttpSetStatusCallback(h.request, &Notes::callback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0), nullptr);
  ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
  notes.until(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE);
  ASSERT_TRUE(WinHttpReceiveResponse(h.request, nullptr));
  notes.until(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);
  DWORD status = 0, size = sizeof status;
  ASSERT_TRUE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status,
                                  &size, nullptr));
  EXPECT_EQ(status, 403u);
  ASSERT_TRUE(WinHttpQueryDataAvailable(h.request, nullptr));
  // The refusal has no body, so the first DATA_AVAILABLE reports 0.
  EXPECT_EQ(notes.until(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE).back().value, 0u);
  close_async(h, notes);
}

// Each hop is announced to the status callback with its URL, before the final headers.
TEST_F(WinHttp, AnAsynchronousRequestAnnouncesEachHop) {
  HttpServer server;
  route_redirects(server);
  Notes notes;
  Handles h;
  h.session = WinHttpOpen(L"kq-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
  h.connect = WinHttpConnect(h.session, L"127.0.0.1", server.port(), 0);
  // No WINHTTP_FLAG_SECURE: the chain is plain http, and each REDIRECT carries the full URL with
  // this base.
  h.request = WinHttpOpenRequest(h.connect, L"GET", L"/chain", nullptr, nullptr, nullptr, 0);
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&notes);
  ASSERT_TRUE(WinHttpSetOption(h.request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context));
  ASSERT_EQ(WinHttpSetStatusCallback(h.request, &Notes::callback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0), nullptr);
  ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
  ASSERT_TRUE(WinHttpReceiveResponse(h.request, nullptr));
  notes.until(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);
  std::vector<std::wstring> urls;
  {
    // redirects is copied under the lock, since the callback may still be adding to it.
    std::lock_guard guard(notes.lock);
    urls = notes.redirects;
  }
  const std::wstring base = L"http://127.0.0.1:" + std::to_wstring(server.port());
  // /chain's three hops, each announced with its absolute URL, with chain3 resolved from its
  // relative Location.
  EXPECT_EQ(urls, (std::vector<std::wstring>{base + L"/chain2", base + L"/chain3", base + L"/small"}));
  std::vector<DWORD> order = notes.statuses();
  // The last REDIRECT is found from the back and the first HEADERS_AVAILABLE from the front.
  const auto last_redirect = std::find(order.rbegin(), order.rend(), DWORD{WINHTTP_CALLBACK_STATUS_REDIRECT});
  const auto headers = std::find(order.begin(), order.end(), DWORD{WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE});
  // rend() - it - 1 turns the reverse iterator into a forward index, which must lie below the
  // headers' index.
  EXPECT_LT(order.rend() - last_redirect - 1, headers - order.begin());
  close_async(h, notes);
}

TEST_F(WinHttp, ARequestClosedAtSendingRequestIsNeverSent) {
  HttpServer server;
  server.route("/x", Reply::text(200, "no"));
  // Closes the request from inside its own SENDING_REQUEST notification, after removing the
  // callback so that the close reports nothing back to it.
  struct Closer {
    HINTERNET request = nullptr;
    bool sending = false;
    static void CALLBACK callback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
      auto* self = reinterpret_cast<Closer*>(context);
      if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) return;
      self->sending = true;
      WinHttpSetStatusCallback(handle, nullptr, 0, 0);
      WinHttpCloseHandle(handle);
    }
  } closer;
  // Synchronous mode: the call that waited fails, and nothing reached the server.
  Handles h;
  open_watched(h, server.port(), &closer, &Closer::callback, WINHTTP_CALLBACK_FLAG_SEND_REQUEST);
  // The send was under way on this thread when the callback closed the handle, so the send itself
  // returns the cancellation.
  EXPECT_FALSE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_OPERATION_CANCELLED));
  // The callback closed the handle, so it is nulled to keep Handles from closing it again.
  h.request = nullptr;
  EXPECT_TRUE(closer.sending);
  // A connection was opened, yet no request was received over it.
  EXPECT_TRUE(kq::testing::eventually([&] { return server.connections() == 1u; }));
  EXPECT_TRUE(server.requests().empty());
  // A value that names no handle gets WINHTTP_INVALID_STATUS_CALLBACK back.
  EXPECT_EQ(WinHttpSetStatusCallback(reinterpret_cast<HINTERNET>(0x1234), &Closer::callback, 0, 0),
            WINHTTP_INVALID_STATUS_CALLBACK);
}

// What a request's callback heard around HANDLE_CLOSING, the last notification of a handle
// (a caller lets the context go then): a notification that began after it, or that was
// still running when it came, is late.
struct ClosingWatch {
  // The number of callbacks on this request that are inside the callback right now, across
  // threads.
  std::atomic<int> running{0};
  std::atomic<bool> closed{false};
  // Notifications counted as late. lateStatus keeps the status of the last one.
  std::atomic<int> late{0};
  std::atomic<DWORD> lateStatus{0};
  kq::testing::Event closing;
  kq::testing::Event ended;  // the body's end, or a failure
  // Where reads land. Its contents are never checked.
  char buffer[4096];

  static void CALLBACK callback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
    auto* self = reinterpret_cast<ClosingWatch*>(context);
    // fetch_add returns the count from before this call, so others > 0 means another callback was
    // still inside when HANDLE_CLOSING began.
    const int others = self->running.fetch_add(1);
    if (self->closed || (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING && others > 0)) {
      ++self->late;
      self->lateStatus = status;
    }
    // Asynchronous requests go on from their completions (failing once closed).
    switch (status) {
      // Each completion starts the next step: a finished send leads to receive, headers or a
      // finished read lead to a data query, a non-zero count leads to a read, and a zero count or
      // an error marks the end.
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE: WinHttpReceiveResponse(handle, nullptr); break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: WinHttpQueryDataAvailable(handle, nullptr); break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        if (*static_cast<DWORD*>(info) > 0) WinHttpReadData(handle, self->buffer, sizeof self->buffer, nullptr);
        else self->ended.set();
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: self->ended.set(); break;
      default: break;
    }
    self->running.fetch_sub(1);
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
      // closed is set only after running has been decremented, so HANDLE_CLOSING counts itself as
      // late only when another callback overlapped it.
      self->closed = true;
      self->closing.set();
    }
  }
};

// Requests on a chain of redirects, each closed by another thread at a random moment of its
// transfer, in both modes: nothing is reported after HANDLE_CLOSING, nor while it runs.
TEST_F(WinHttp, NothingIsReportedAfterHandleClosing) {
  HttpServer server;
  route_redirects(server);
  constexpr int kRequests = 600;
  // The watches outlive the test: a late notification must still find its own.
  static auto& watches = *new std::deque<ClosingWatch>;
  std::mt19937 random(std::random_device{}());
  for (const DWORD mode : {DWORD{0}, DWORD{WINHTTP_FLAG_ASYNC}}) {
    SCOPED_TRACE(mode ? "asynchronous" : "synchronous");
    Handles h;
    h.session = WinHttpOpen(L"kq-test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, mode);
    h.connect = WinHttpConnect(h.session, L"127.0.0.1", server.port(), 0);
    // A request, closed by another thread after `cut`, or at its end without one; how long
    // it ran.
    const auto run = [&](std::optional<std::chrono::microseconds> cut) {
      ClosingWatch& watch = watches.emplace_back();
      HINTERNET request = WinHttpOpenRequest(h.connect, L"GET", L"/hop?n=3", nullptr, nullptr, nullptr, 0);
      DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&watch);
      WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
      WinHttpSetStatusCallback(request, &ClosingWatch::callback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
      const auto started = std::chrono::steady_clock::now();
      std::thread closer;
      if (cut) {
        closer = std::thread([request, cut] {
          std::this_thread::sleep_for(*cut);
          WinHttpCloseHandle(request);
        });
      }
      // In synchronous mode the send, the receive and every read happen here. In asynchronous mode
      // only the send starts here, and the callback carries the rest.
      if (WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0) && !mode && WinHttpReceiveResponse(request, nullptr))
        read_all(request);
      if (mode && !cut) {
        // Without a cut, an asynchronous request is awaited until its body ends or it fails, so
        // the timing covers the whole transfer.
        EXPECT_TRUE(watch.ended.wait());
      }
      const auto took = std::chrono::steady_clock::now() - started;
      // With a cut, the other thread did the close. Otherwise the request is closed here after its
      // transfer.
      if (cut) closer.join();
      else WinHttpCloseHandle(request);
      // Each run waits for its own HANDLE_CLOSING before the next run starts.
      EXPECT_TRUE(watch.closing.wait());
      return std::chrono::duration_cast<std::chrono::microseconds>(took);
    };
    std::vector<std::chrono::microseconds> whole;
    // Five uncut runs are timed. The middle of their sorted times bounds the random cut, so the
    // cuts fall within a typical transfer.
    for (int i = 0; i < 5; ++i) whole.push_back(run(std::nullopt));
    std::sort(whole.begin(), whole.end());
    // Cuts are drawn from 0 up to that middle time, in microseconds.
    std::uniform_int_distribution<int64_t> moment(0, whole[2].count());
    // Only the watches from this point on are counted; the five timing runs are left out.
    const size_t first = watches.size();
    for (int i = 0; i < kRequests; ++i) run(std::chrono::microseconds(moment(random)));
    int late = 0;
    DWORD status = 0;
    for (size_t i = first; i < watches.size(); ++i) {
      late += watches[i].late;
      if (watches[i].late) status = watches[i].lateStatus;
    }
    EXPECT_EQ(late, 0) << "late notifications, the last 0x" << std::hex << status;
  }
}

// A synchronous request whose first report is held while another thread closes it: the
// close returns at once, and HANDLE_CLOSING comes once the held report returned.
TEST_F(WinHttp, HandleClosingWaitsForTheReportUnderWay) {
  HttpServer server;
  server.route("/x", Reply::text(200, "no"));
  // Holds the first report other than HANDLE_CLOSING inside the callback until gate is released.
  // Records whether HANDLE_CLOSING came before that report returned.
  struct Held {
    kq::testing::Event entered, closing;
    kq::testing::Hold gate;
    std::atomic<bool> returned{false}, closingEarly{false};
    std::atomic<int> reports{0};
    static void CALLBACK callback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
      auto* self = reinterpret_cast<Held*>(context);
      if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        self->closingEarly = !self->returned;
        self->closing.set();
        return;
      }
      // reports++ returns the old value, so only the first report is held; later ones return at
      // once.
      if (self->reports++ > 0) return;
      self->entered.set();
      self->gate.hold();
      self->returned = true;
    }
  } held;
  Handles h;
  open_watched(h, server.port(), &held, &Held::callback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS);
  // Starts as true, so the final check passes only if the send really returned FALSE.
  std::atomic<bool> sent{true};
  std::atomic<DWORD> error{0};
  std::thread sender([&] {
    sent = WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0);
    error = GetLastError();
  });
  const bool entered = held.entered.wait();
  EXPECT_TRUE(entered);
  // Taken out of Handles, which must not close the handle again.
  HINTERNET request = h.request;
  h.request = nullptr;
  if (entered) {
    // The close returns while the sender's first report is still held in the callback.
    EXPECT_TRUE(WinHttpCloseHandle(request));
    EXPECT_FALSE(held.closing.is_set()) << "HANDLE_CLOSING came while the first report still ran";
  }
  held.gate.release();
  sender.join();
  // If the report never came, the handle is closed here instead, so HANDLE_CLOSING can still
  // arrive.
  if (!entered) WinHttpCloseHandle(request);
  EXPECT_TRUE(held.closing.wait());
  EXPECT_FALSE(held.closingEarly);
  EXPECT_FALSE(sent);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_WINHTTP_OPERATION_CANCELLED));
}

TEST_F(WinHttp, MessageTextsOfTheSystemAndOfWinHttp) {
  HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
  ASSERT_NE(winhttp, nullptr);
  wchar_t text[256];
  // FORMAT_MESSAGE_FROM_HMODULE looks the code up in winhttp.dll's message table. The text ends
  // with CR LF, which n counts.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, winhttp, 12029, 0, text, 256,
                           nullptr);
  EXPECT_EQ(std::wstring(text, n), L"No connection to the server could be made.\r\n");
  // A WinHTTP code is not the system's; the system's codes are.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 12029, 0, text, 256, nullptr), 0u);
  // The system table has no entry for a WinHTTP code.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MR_MID_NOT_FOUND));
  LPWSTR allocated = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER, lpBuffer receives a pointer that LocalFree releases,
  // hence the address-of cast. Size 0 sets no minimum.
  n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, ERROR_ACCESS_DENIED, 0,
                     reinterpret_cast<LPWSTR>(&allocated), 0, nullptr);
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(std::wstring(allocated, n), L"Access was refused.\r\n");
  LocalFree(allocated);
  // Both tables: the module's first, then the system's.
  n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, winhttp, ERROR_ACCESS_DENIED, 0, text,
                     256, nullptr);
  EXPECT_EQ(std::wstring(text, n), L"Access was refused.\r\n");
  // 5 units cannot hold the 21-unit text plus its terminator, so nothing is returned.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, text, 5, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace
