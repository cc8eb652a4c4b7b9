// A machine for the libcurl transport's tests: the task core in the system folder, the
// test CA among the machine's roots, and a DNS server of the kit named by the image;
// plus streams that keep what passes through them.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "kq/machine/certificates.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/net/dns_server.h"
#include "kq/testing/net/test_ca.h"
#include "net/http_request.h"

namespace curl_transport_test {

// A response sink that keeps the bytes and the size it was told to expect.
class StringSink : public tyk::net::IOutputStream {
 public:
  explicit StringSink(std::string initial = {}) : data(std::move(initial)) {}
  void Reserve(uint64_t size) override { reserved = size; }
  void Write(const void* bytes, uint64_t size) override {
    data.append(static_cast<const char*>(bytes), size);
    if (onWrite) onWrite();
  }
  int64_t GetSize() override { return static_cast<int64_t>(data.size()); }

  std::string data;
  uint64_t reserved = 0;
  std::function<void()> onWrite;
};

// A request body over a text: its size known or not, seekable or not, and failing once
// `failAt` bytes were read when that is set.
class StringBody : public tyk::net::IInputStream {
 public:
  struct Options {
    bool knownSize = true;
    bool seekable = true;
    size_t failAt = std::string::npos;
  };
  StringBody(std::string content, Options options) : content_(std::move(content)), options_(options) {}
  uint64_t GetSize() override { return options_.knownSize ? content_.size() : UINT64_MAX; }
  uint64_t Read(void* buffer, uint64_t capacity) override {
    if (position_ >= options_.failAt) throw std::runtime_error("the body's source failed");
    const size_t end = std::min({content_.size(), options_.failAt, position_ + static_cast<size_t>(capacity)});
    std::memcpy(buffer, content_.data() + position_, end - position_);
    const size_t count = end - position_;
    position_ = end;
    return count;
  }
  int64_t Seek(int64_t offset, uint32_t origin) override {
    if (!options_.seekable) return -1;
    const int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(position_) : content_.size();
    if (base + offset < 0 || base + offset > static_cast<int64_t>(content_.size())) return -1;
    position_ = static_cast<size_t>(base + offset);
    return static_cast<int64_t>(position_);
  }

 private:
  std::string content_;
  Options options_;
  size_t position_ = 0;
};

// A request of `method` with header maps and a StringSink.
inline std::shared_ptr<tyk::net::HttpRequest> make_request(tyk::net::HttpMethod method, const std::string& url) {
  auto made = std::make_shared<tyk::net::HttpRequest>();
  tyk::net::CrackUrl(url, made->url);
  made->method = method;
  made->headers = std::make_shared<tyk::net::HttpHeaders>();
  made->responseHeaders = std::make_shared<tyk::net::HttpHeaders>();
  made->responseBody = std::make_shared<StringSink>();
  return made;
}

class CurlMachineTest : public kq::testing::MachineTest {
 protected:
  kq::testing::net::DnsServer dns;
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({"network": {"dns_servers": [")" + dns.address() + R"("]},
        "libraries": [{"folder": "C:\\Windows\\System32",
                       "names": ["tykloader", "tykjournal", "tyktaskrun", "tykthreadstats"]}]})");
  }
  void SetUp() override {
    MachineTest::SetUp();
    kq::machine::certificates::add_roots(kq::testing::net::test_ca_pem());
  }
  void hosts(const std::string& lines) const { write_file(L"C:\\Windows\\System32\\drivers\\etc\\hosts", lines); }
};

}  // namespace curl_transport_test
