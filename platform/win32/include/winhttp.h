// WinHTTP, as far as the stand-in provides it: the URL cracker.
#pragma once
#include "winnt.h"

typedef WORD INTERNET_PORT;
typedef int INTERNET_SCHEME;

#define INTERNET_SCHEME_HTTP 1
#define INTERNET_SCHEME_HTTPS 2
#define INTERNET_DEFAULT_PORT 0
#define INTERNET_DEFAULT_HTTP_PORT 80
#define INTERNET_DEFAULT_HTTPS_PORT 443

#define WINHTTP_ERROR_BASE 12000
#define ERROR_WINHTTP_INVALID_URL (WINHTTP_ERROR_BASE + 5)
#define ERROR_WINHTTP_UNRECOGNIZED_SCHEME (WINHTTP_ERROR_BASE + 6)

#define ICU_ESCAPE 0x80000000
#define ICU_DECODE 0x10000000
#define ICU_REJECT_USERPWD 0x00004000

typedef struct _WINHTTP_URL_COMPONENTS {
  DWORD dwStructSize;
  LPWSTR lpszScheme;
  DWORD dwSchemeLength;
  INTERNET_SCHEME nScheme;
  LPWSTR lpszHostName;
  DWORD dwHostNameLength;
  INTERNET_PORT nPort;
  LPWSTR lpszUserName;
  DWORD dwUserNameLength;
  LPWSTR lpszPassword;
  DWORD dwPasswordLength;
  LPWSTR lpszUrlPath;
  DWORD dwUrlPathLength;
  LPWSTR lpszExtraInfo;
  DWORD dwExtraInfoLength;
} URL_COMPONENTS, *LPURL_COMPONENTS;
typedef URL_COMPONENTS URL_COMPONENTSW;
typedef LPURL_COMPONENTS LPURL_COMPONENTSW;

// Splits "scheme://[user[:password]@]host[:port][/path][?query|#fragment]". The scheme
// is http or https in any case (else ERROR_WINHTTP_UNRECOGNIZED_SCHEME, also when there
// is none); an empty host or a port that is no number up to 65535 is
// ERROR_WINHTTP_INVALID_URL. A part whose length is 0 is not asked for; a null pointer
// with a non-zero length gets a pointer into the URL and the part's length; a buffer
// with its size gets a terminated copy (ERROR_INSUFFICIENT_BUFFER and the size needed
// when it is too small). nPort is the given port or the scheme's default. dwUrlLength 0:
// the URL is terminated. Flags: ICU_REJECT_USERPWD; ICU_DECODE and ICU_ESCAPE are not
// provided (ERROR_INVALID_PARAMETER).
WINBASEAPI BOOL WINAPI WinHttpCrackUrl(LPCWSTR pwszUrl, DWORD dwUrlLength, DWORD dwFlags,
                                       LPURL_COMPONENTS lpUrlComponents);
