// The asynchronous client over its default transport, and downloads into files.
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "curl_transport_fixture.h"
#include "kq/testing/eventually.h"
#include "kq/testing/net/http_server.h"
#include "net/download_to_file.h"
#include "net/winhttp_message_handler.h"
#include "tasklib/cancellation.h"
#include "utils/file_output_stream.h"

namespace {

using namespace tyk::net;
using namespace kq::testing::net;
using curl_transport_test::StringSink;
using tyk::threading::universal_timeout;

class HttpClientTest : public curl_transport_test::CurlMachineTest {
 protected:
  static std::shared_ptr<HttpRequest> get(const std::string& url) {
    UrlBuilder target;
    CrackUrl(url, target);
    return HttpRequest::Create(target, std::make_shared<HttpHeaders>(), std::make_shared<HttpHeaders>(),
                               std::make_shared<StringSink>(), nullptr);
  }
  static bool ends_cancelled(const tyk::tasklib::task<HttpResponse>& task) {
    try {
      task->get();
    } catch (const tyk::tasklib::canceled_exception&) {
      return true;
    } catch (...) {
    }
    return false;
  }
};

TEST_F(HttpClientTest, ADefaultClientPerformsThroughWinHttpAndAnyStatusIsAValue) {
  HttpServer server;
  Reply reply = Reply::text(404, "missing");
  reply.headers = {{"X-Twice", "a"}, {"X-Twice", "b"}};
  server.route("/gone", reply);
  HttpClient client;
  auto request = get(server.url("/gone"));
  auto task = client.PerformAsync(request);
  const HttpResponse response = task->get();
  EXPECT_EQ(response.request, request);
  EXPECT_EQ(response.status, 404u);
  EXPECT_EQ(response.reason, "Not Found");
  EXPECT_EQ(response.hint, nullptr);
  EXPECT_EQ(static_cast<StringSink&>(*request->responseBody).data, "missing");
  EXPECT_EQ(FindHeader(*request->responseHeaders, "X-Twice").second, "a,b");
  EXPECT_EQ(FindHeader(*request->responseHeaders, "HTTP/1.1 404 Not Found").first, "HTTP/1.1 404 Not Found");
  // Address and port: WinHTTP's form (the libcurl transport gives the address alone).
  EXPECT_EQ(request->remoteAddress, L"127.0.0.1:" + std::to_wstring(server.port()));

  // A transport's failure is what the value throws.
  auto refused = client.PerformAsync(get("http://127.0.0.1:1/"));
  EXPECT_THROW(refused->get(), WinHttpException);
}

TEST_F(HttpClientTest, CancellingATaskOrDestroyingTheClientEndsTransfersThatWait) {
  HttpServer server;
  Reply silent;
  silent.hang = true;
  server.route("/silent", silent);

  HttpClient client;
  auto task = client.PerformAsync(get(server.url("/silent")));
  ASSERT_TRUE(kq::testing::eventually([&] { return server.requests().size() == 1u; }));
  const auto cancelled = std::chrono::steady_clock::now();
  task->cancel();
  ASSERT_TRUE(task->wait(universal_timeout::milliseconds(20000)));
  // The transport looks at the cancellation every 500 ms; the rest is room for a loaded machine
  // (the server never answers, so only the cancellation can end it).
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::milliseconds(2000));
  EXPECT_TRUE(ends_cancelled(task));

  // The request's own cancellation.
  auto request = get(server.url("/silent"));
  auto cancellation = std::make_shared<tyk::tasklib::cancellation_base>();
  request->cancellation = cancellation;
  auto own = client.PerformAsync(request);
  ASSERT_TRUE(kq::testing::eventually([&] { return server.requests().size() == 2u; }));
  cancellation->cancel();
  EXPECT_TRUE(ends_cancelled(own));

  // Destroying the client returns once its transfer has ended.
  auto owned = std::make_unique<HttpClient>();
  auto pending = owned->PerformAsync(get(server.url("/silent")));
  ASSERT_TRUE(kq::testing::eventually([&] { return server.requests().size() == 3u; }));
  owned.reset();
  EXPECT_TRUE(pending->is_done());
  EXPECT_TRUE(ends_cancelled(pending));
}

TEST_F(HttpClientTest, ADownloadLeavesTheServedBytesInTheFile) {
  HttpServer server;
  Reply big;
  big.generated_size = 300000;
  server.route("/file", big);
  const std::wstring folder = L"C:\\ProgramData\\Kilnquest";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  const std::wstring path = folder + L"\\download.bin";
  HttpClient client;
  UrlBuilder url;
  CrackUrl(server.url("/file"), url);
  auto task = download_to_file(client, url, path);
  EXPECT_EQ(task->get().status, 200u);
  task.reset();  // the request lets go of the file
  const std::string content = file_content(path);
  ASSERT_EQ(content.size(), 300000u);
  for (uint64_t i = 0; i < content.size(); i += 997) ASSERT_EQ(content[i], pattern_byte(i)) << i;
  EXPECT_EQ(server.requests()[0].method, "GET");

  // A file that cannot be made fails before any request.
  try {
    download_to_file(client, url, L"C:\\NoSuchFolder\\x.bin");
    ADD_FAILURE() << "no error";
  } catch (const tyk::exceptions::error& e) {
    EXPECT_EQ(e.code(), static_cast<unsigned>(ERROR_PATH_NOT_FOUND));
    EXPECT_STREQ(e.what(), "Cannot create 'C:\\NoSuchFolder\\x.bin', file for writing.");
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

// A download whose URL redirects leaves the final answer's bytes and its 2xx status.
TEST_F(HttpClientTest, ARedirectedDownloadLeavesTheFinalBytes) {
  HttpServer server;
  Reply file;
  file.generated_size = 70000;
  server.route("/file", file);
  server.route("/latest", Reply::redirect(302, "/moved/file"));
  server.route("/moved/file", Reply::redirect(301, server.url("/file")));
  const std::wstring path = L"C:\\ProgramData\\redirected.bin";
  HttpClient client;
  UrlBuilder url;
  CrackUrl(server.url("/latest"), url);
  auto task = download_to_file(client, url, path);
  EXPECT_EQ(task->get().status, 200u);
  task.reset();
  const std::string content = file_content(path);
  ASSERT_EQ(content.size(), 70000u);
  for (uint64_t i = 0; i < content.size(); i += 997) ASSERT_EQ(content[i], pattern_byte(i)) << i;
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
