/*
 * Tests how CrackUrl splits URL text into a UrlBuilder's fields, how ToString composes them back,
 * which port GetPort reports, and how query values are percent-encoded. The table shows that a
 * port equal to its scheme's default is stored as 0 and left out when composing, and that
 * fragments and an empty query are dropped.
 */
#include "net/url_builder.h"

#include <gtest/gtest.h>

#include "exceptions/exceptions.h"

namespace {

using tyk::net::CrackUrl;
using tyk::net::UrlBuilder;

// One row of the table: the input text, each field expected after cracking, GetPort's result, and
// ToString's text.
struct UrlCase {
  const char* text;
  const char* scheme;
  const char* host;
  uint16_t port;
  const char* path;
  const char* query;
  uint16_t effective_port;
  const char* composed;
};

// Makes gtest name a failing row by its input text instead of printing the struct's bytes.
void PrintTo(const UrlCase& c, std::ostream* out) { *out << c.text; }

class Urls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(Urls, CrackedAndComposed) {
  const UrlCase& c = GetParam();
  UrlBuilder url;
  CrackUrl(std::string(c.text), url);
  EXPECT_EQ(url.scheme, c.scheme);
  EXPECT_EQ(url.host, c.host);
  EXPECT_EQ(url.port, c.port);
  EXPECT_EQ(url.path, c.path);
  EXPECT_EQ(url.query, c.query);
  EXPECT_EQ(url.GetPort(), c.effective_port);
  EXPECT_EQ(url.ToString(), c.composed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Urls,
    ::testing::Values(UrlCase{"http://h:8080/x", "http", "h", 8080, "/x", "", 8080, "http://h:8080/x"},
                      UrlCase{"http://h:80/x", "http", "h", 0, "/x", "", 80, "http://h/x"},
                      UrlCase{"http://h/x", "http", "h", 0, "/x", "", 80, "http://h/x"},
                      UrlCase{"https://h", "https", "h", 0, "", "", 443, "https://h/"},
                      // The scheme in any case stays https when composed.
                      UrlCase{"HTTPS://h", "HTTPS", "h", 0, "", "", 443, "https://h/"},
                      UrlCase{"HTTP://h:443/x", "HTTP", "h", 443, "/x", "", 443, "http://h:443/x"},
                      UrlCase{"http://h/p?a=1#frag", "http", "h", 0, "/p", "a=1", 80, "http://h/p?a=1"},
                      UrlCase{"http://h/p#frag", "http", "h", 0, "/p", "", 80, "http://h/p"},
                      UrlCase{"http://h/p?", "http", "h", 0, "/p", "", 80, "http://h/p"},
                      UrlCase{"http://h/d\xC3\xBCr", "http", "h", 0, "/d\xC3\xBCr", "", 80, "http://h/d\xC3\xBCr"}));

TEST(UrlBuilder, TextsThatCannotBeCrackedLeaveTheRecordAlone) {
  UrlBuilder url;
  url.host = "kept";
  // No scheme, an unsupported scheme, and an empty host each throw code 87 with the input quoted.
  // The host set above survives, so nothing is written before the throw.
  for (const wchar_t* text : {L"h/x", L"ftp://h/x", L"http:///x"}) {
    try {
      CrackUrl(std::wstring(text), url);
      ADD_FAILURE() << "no error";
    } catch (const tyk::exceptions::error& e) {
      EXPECT_EQ(e.code(), 87u);
      EXPECT_EQ(std::string(e.what()),
                "Unable to crack the URL '" + std::string(text, text + wcslen(text)) + "' into components!");
    }
  }
  EXPECT_EQ(url.host, "kept");
}

TEST(UrlBuilder, AnotherSchemeComposesAsHttpWithoutADefaultPort) {
  UrlBuilder url;
  url.scheme = "ftp";
  url.host = "h";
  url.path = "x";
  EXPECT_EQ(url.ToString(), "http://h/x");
  EXPECT_EQ(url.GetPort(), 0);
}

TEST(UrlBuilder, QueryParametersArePercentEncoded) {
  // Only letters, digits and -._~ are left as they are. Every other byte, including a zero and
  // each byte of a UTF-8 character, becomes % followed by two upper-case hex digits.
  EXPECT_EQ(tyk::net::UrlEncode("a b/\xC3\xBC~"), "a%20b%2F%C3%BC~");
  EXPECT_EQ(tyk::net::UrlEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(tyk::net::UrlEncode(std::string("\0=&", 3)), "%00%3D%26");
  UrlBuilder url;
  // The value is encoded, but the key and the = are not. Pairs are joined by &, and the first pair
  // has none in front.
  url.AddQueryParam("k", "v w");
  EXPECT_EQ(url.query, "k=v%20w");
  url.AddQueryParam("x", "1");
  EXPECT_EQ(url.query, "k=v%20w&x=1");
}

}  // namespace
