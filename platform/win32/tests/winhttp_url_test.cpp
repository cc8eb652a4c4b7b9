/*
 * Checks WinHttpCrackUrl against a table of URLs and against buffers the caller supplies. The
 * parameterized test asks for every component by setting each length to -1, so the call returns
 * pointers into the URL itself. It then joins the six pointer-and-length pairs into one
 * "scheme|host|user|password|path|extra" string, with <null> for each part the URL lacks, and
 * compares that string with the table row. The second test passes real buffers and checks the
 * reported sizes, the copies and the check on the struct size.
 */
#include <windows.h>
#include <winhttp.h>

#include <string>

#include "kq/testing/machine_test.h"

namespace {

// A null pointer marks an absent part. The length bounds the copy because a pointer into the URL
// has no terminator where its part ends.
std::wstring part(const wchar_t* text, DWORD length) { return text ? std::wstring(text, length) : L"<null>"; }

struct CrackCase {
  const wchar_t* url;
  DWORD error;  // 0: cracked into the parts below
  INTERNET_SCHEME scheme;
  INTERNET_PORT port;
  const wchar_t* parts;  // scheme|host|user|password|path|extra
};

// Lets gtest name a failing row by its URL. Each wide character is narrowed by a plain cast, so
// the name only reads right for ASCII URLs.
void PrintTo(const CrackCase& c, std::ostream* out) {
  for (const wchar_t* p = c.url; *p; ++p) *out << static_cast<char>(*p);
}

class CrackUrl : public ::testing::TestWithParam<CrackCase> {};

TEST_P(CrackUrl, PointersIntoTheUrl) {
  const CrackCase& c = GetParam();
  URL_COMPONENTS u{};
  u.dwStructSize = sizeof u;
  // A length of -1 asks for that part as a pointer into c.url rather than as a copy into a buffer.
  u.dwSchemeLength = u.dwHostNameLength = u.dwUserNameLength = u.dwPasswordLength = u.dwUrlPathLength =
      u.dwExtraInfoLength = static_cast<DWORD>(-1);
  SetLastError(0);
  BOOL ok = WinHttpCrackUrl(c.url, 0, 0, &u);
  // For a failing row only the error code is checked; the scheme, port and parts columns are not
  // compared.
  if (c.error) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), c.error);
    return;
  }
  ASSERT_TRUE(ok) << GetLastError();
  EXPECT_EQ(u.nScheme, c.scheme);
  EXPECT_EQ(u.nPort, c.port);
  EXPECT_EQ(part(u.lpszScheme, u.dwSchemeLength) + L"|" + part(u.lpszHostName, u.dwHostNameLength) + L"|" +
                part(u.lpszUserName, u.dwUserNameLength) + L"|" + part(u.lpszPassword, u.dwPasswordLength) + L"|" +
                part(u.lpszUrlPath, u.dwUrlPathLength) + L"|" + part(u.lpszExtraInfo, u.dwExtraInfoLength),
            c.parts);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CrackUrl,
    ::testing::Values(
        CrackCase{L"http://h:8080/x", 0, INTERNET_SCHEME_HTTP, 8080, L"http|h|<null>|<null>|/x|<null>"},
        CrackCase{L"HTTPS://Host/a/b?q=1#f", 0, INTERNET_SCHEME_HTTPS, 443, L"HTTPS|Host|<null>|<null>|/a/b|?q=1#f"},
        CrackCase{L"https://h", 0, INTERNET_SCHEME_HTTPS, 443, L"https|h|<null>|<null>|<null>|<null>"},
        CrackCase{L"http://h#frag", 0, INTERNET_SCHEME_HTTP, 80, L"http|h|<null>|<null>|<null>|#frag"},
        CrackCase{L"http://u:p@h:1/x", 0, INTERNET_SCHEME_HTTP, 1, L"http|h|u|p|/x|<null>"},
        CrackCase{L"http://[::1]:8443/x", 0, INTERNET_SCHEME_HTTP, 8443, L"http|[::1]|<null>|<null>|/x|<null>"},
        CrackCase{L"h/x", ERROR_WINHTTP_UNRECOGNIZED_SCHEME, 0, 0, L""},
        CrackCase{L"ftp://h/x", ERROR_WINHTTP_UNRECOGNIZED_SCHEME, 0, 0, L""},
        CrackCase{L"http:///x", ERROR_WINHTTP_INVALID_URL, 0, 0, L""},
        CrackCase{L"http://h:65535/", 0, INTERNET_SCHEME_HTTP, 65535, L"http|h|<null>|<null>|/|<null>"},
        CrackCase{L"http://h:65536/", ERROR_WINHTTP_INVALID_URL, 0, 0, L""},
        CrackCase{L"http://h:8o/", ERROR_WINHTTP_INVALID_URL, 0, 0, L""}));

TEST(CrackUrlCopies, IntoTheCallersBuffersWhenTheyFit) {
  wchar_t host[2], path[16];
  URL_COMPONENTS u{};
  u.dwStructSize = sizeof u;
  u.lpszHostName = host;
  u.dwHostNameLength = 2;
  u.lpszUrlPath = path;
  u.dwUrlPathLength = 16;
  // host holds 2 characters, but "ab" needs 3 with its terminator. The whole call fails even
  // though path would fit, and dwHostNameLength is rewritten to the size needed.
  EXPECT_FALSE(WinHttpCrackUrl(L"http://ab/p", 0, 0, &u));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(u.dwHostNameLength, 3u) << "the size needed, terminator included";

  wchar_t bigger[3];
  u.lpszHostName = bigger;
  u.dwHostNameLength = 3;
  // On success the length comes back without the terminator: 3 goes in and 2 comes out for "ab".
  // The "?q" part is not asked for because its length is 0, so path holds only "/p".
  ASSERT_TRUE(WinHttpCrackUrl(L"http://ab/p?q", 0, 0, &u));
  EXPECT_STREQ(bigger, L"ab");
  EXPECT_EQ(u.dwHostNameLength, 2u);
  EXPECT_STREQ(path, L"/p");
  EXPECT_EQ(u.lpszScheme, nullptr) << "a part with length 0 is not asked for";

  // A struct size even one byte short of sizeof is enough for the call to refuse it.
  u.dwStructSize = sizeof u - 1;
  EXPECT_FALSE(WinHttpCrackUrl(L"http://ab/p", 0, 0, &u));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
