// The Security Support Provider Interface, as far as a TLS client reads its session:
// QueryContextAttributesW of the server's certificate (schannel.h). The TLS sessions of
// this platform are OpenSSL's, the library libcurl is built with here: a context handle
// is the session pointer libcurl reports through CURLINFO_TLS_SSL_PTR.
#pragma once
#include "winnt.h"

#define SEC_ENTRY WINAPI

typedef LONG SECURITY_STATUS;

typedef struct _SecHandle {
  ULONG_PTR dwLower;
  ULONG_PTR dwUpper;
} SecHandle, *PSecHandle;
typedef SecHandle CtxtHandle;
typedef PSecHandle PCtxtHandle;

#define SEC_E_OK ((SECURITY_STATUS)0x00000000L)
#define SEC_E_INVALID_HANDLE ((SECURITY_STATUS)0x80090301L)
#define SEC_E_UNSUPPORTED_FUNCTION ((SECURITY_STATUS)0x80090302L)
#define SEC_E_INTERNAL_ERROR ((SECURITY_STATUS)0x80090304L)
#define SEC_E_NO_CREDENTIALS ((SECURITY_STATUS)0x8009030EL)

// Fills `pBuffer` with the attribute of the context. SECPKG_ATTR_REMOTE_CERT_CONTEXT
// gives a new certificate context of the peer's certificate (the caller frees it with
// CertFreeCertificateContext); SEC_E_NO_CREDENTIALS when the peer showed none.
// SEC_E_INVALID_HANDLE for a null handle or buffer; other attributes:
// SEC_E_UNSUPPORTED_FUNCTION.
WINBASEAPI SECURITY_STATUS SEC_ENTRY QueryContextAttributesW(PCtxtHandle phContext, ULONG ulAttribute,
                                                             void* pBuffer);
