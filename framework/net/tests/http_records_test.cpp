#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "kq/testing/error_of.h"
#include "kq/testing/machine_test.h"
#include "net/http_message_handler.h"
#include "net/http_request.h"

namespace {

using namespace tyk::net;

TEST(HttpHeaders, OneEntryPerNameWhateverItsCase) {
  HttpHeaders headers;
  AddHttpHeader(headers, "Accept", "a");
  AddHttpHeader(headers, "accept", "b");
  AddHttpHeader(headers, "Content-Type", "text/plain");
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers.begin()->first, "Accept");
  EXPECT_EQ(headers.begin()->second, "a,b");
  EXPECT_EQ(FindHeader(headers, "CONTENT-TYPE"), std::make_pair(std::string("Content-Type"), std::string("text/plain")));
  EXPECT_EQ(FindHeader(headers, "Host"), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(FindHeaderW(headers, L"accept"), std::make_pair(std::wstring(L"Accept"), std::wstring(L"a,b")));

  HeaderValue(headers, "X-New") += "1";
  HeaderValue(headers, "x-new") += "2";
  EXPECT_EQ(FindHeader(headers, "X-NEW").second, "12");
  EXPECT_EQ(HeadersToLines(headers),
            (std::vector<std::string>{"Accept: a,b", "Content-Type: text/plain", "X-New: 12"}));
  HttpHeaders except;
  except["CONTENT-type"] = "";
  except["HOST"] = "";
  EXPECT_EQ(HeadersToLinesExcept(headers, except), (std::vector<std::string>{"Accept: a,b", "X-New: 12"}));
}

TEST(HttpHeaders, HeaderLinesSplitAtTheFirstColon) {
  struct Case {
    const char* line;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"X-A:   abc ", "X-A", "abc "},       // leading spaces go, trailing ones stay
      {"X-A:", "X-A", ""},                 // ends at the colon
      {"X-A:   ", "X-A", ""},              // nothing but spaces
      {"NoColon", "NoColon", ""},
      {":v", "", "v"},
      {"X:\tv", "X", "\tv"},               // a tab is no space
      {"X: v\r", "X", "v\r"},              // a carriage return stays
      {"Time: 10:20", "Time", "10:20"},
      {"", "", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseHeaderLine(c.line), std::make_pair(std::string(c.name), std::string(c.value))) << c.line;
}

class Handler : public HttpMessageHandler {
 public:
  HttpHandlerResult Perform(const std::shared_ptr<HttpRequest>&, const std::shared_ptr<HttpMessageHandlerHint>&) override {
    return {};
  }
};

TEST(HttpMessageHandler, SettersRefuseEmptyValuesAndKeepWhatTheyHad) {
  Handler handler;
  EXPECT_EQ(handler.GetProxy()->port, 8080);
  EXPECT_EQ(handler.GetSettings()->timeout, 3600000);
  EXPECT_EQ(handler.GetPinningCallback(), nullptr);
  auto settings = std::make_shared<HttpSettings>();
  settings->timeout = 5;
  handler.SetSettings(settings);
  auto proxy = std::make_shared<ProxySettings>();
  proxy->port = 3128;
  handler.SetProxy(proxy);

  EXPECT_EQ(kq::testing::error_of([&] { handler.SetSettings(nullptr); }),
            "Settings of HttpMessageHandler cannot be null!");
  EXPECT_EQ(kq::testing::error_of([&] { handler.SetProxy(nullptr); }), "Proxy of HttpMessageHandler cannot be null!");
  EXPECT_EQ(handler.GetSettings(), settings);
  EXPECT_EQ(handler.GetProxy(), proxy);

  auto accept_all = std::make_shared<CertificatePinningCallback>([](PCCERT_CONTEXT) { return true; });
  handler.SetPinningCallback(accept_all);
  EXPECT_EQ(handler.GetPinningCallback(), accept_all);
  handler.SetPinningCallback(nullptr);
  EXPECT_EQ(handler.GetPinningCallback(), nullptr);
}

// Readers copy the members while another thread replaces them: each copy is a whole,
// live object.
TEST(HttpMessageHandler, MembersAreReplacedWhileOtherThreadsReadThem) {
  Handler handler;
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_ptr<ProxySettings> proxy = handler.GetProxy();
        if (proxy->port != 8080 && proxy->name != L"p" + std::to_wstring(proxy->port)) wrong++;
      }
    });
  for (int i = 1; i <= 20000; ++i) {
    auto proxy = std::make_shared<ProxySettings>();
    proxy->port = static_cast<uint16_t>(i);
    proxy->name = L"p" + std::to_wstring(i);
    handler.SetProxy(proxy);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(HttpRecords, RequestFormsAndThePinningFailure) {
  UrlBuilder url;
  url.scheme = "http";
  url.host = "h";
  auto get = HttpRequest::Create(url, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(get->method, HttpMethod::Get);
  EXPECT_EQ(get->url.host, "h");
  EXPECT_EQ(get->body, nullptr);
  EXPECT_EQ(get->conditionalTime, 0);
  auto post = HttpRequest::Create(url, std::make_shared<HttpHeaders>(), nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(post->method, HttpMethod::Post);
  EXPECT_NE(post->headers, nullptr);

  CertificatePinningFailed unknown(0), given(5);
  EXPECT_EQ(unknown.code(), 12045u);
  EXPECT_STREQ(unknown.what(), "Server certificate pinning failed.");
  EXPECT_EQ(given.code(), 5u);
}

class MoveFileReplaceTest : public kq::testing::MachineTest {};

TEST_F(MoveFileReplaceTest, AReadOnlyTargetIsReplacedAndKeepsOnlyTheHarmlessAttributes) {
  const std::wstring source = L"C:\\ProgramData\\new.bin", target = L"C:\\ProgramData\\current.bin";
  write_file(source, "new");
  write_file(target, "old");
  ASSERT_TRUE(SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));

  ASSERT_TRUE(MoveFileReplace(source, target)) << GetLastError();
  EXPECT_EQ(file_content(target), "new");
  EXPECT_EQ(GetFileAttributesW(source.c_str()), INVALID_FILE_ATTRIBUTES);
  const DWORD attributes = GetFileAttributesW(target.c_str());
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN);
  EXPECT_FALSE(attributes & FILE_ATTRIBUTE_READONLY);

  EXPECT_FALSE(MoveFileReplace(L"C:\\ProgramData\\missing.bin", target));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(file_content(target), "new");
}

}  // namespace
