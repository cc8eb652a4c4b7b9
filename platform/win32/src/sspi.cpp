// QueryContextAttributesW over the TLS sessions of this platform: OpenSSL's, handed over
// as the session pointer itself (what libcurl reports as its TLS pointer).
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <sspi.h>
#include <schannel.h>

extern "C" {

SECURITY_STATUS SEC_ENTRY QueryContextAttributesW(PCtxtHandle context, ULONG attribute, void* buffer) {
  if (!context || !buffer) return SEC_E_INVALID_HANDLE;
  if (attribute != SECPKG_ATTR_REMOTE_CERT_CONTEXT) return SEC_E_UNSUPPORTED_FUNCTION;
  auto* session = reinterpret_cast<SSL*>(context);
  X509* peer = SSL_get1_peer_certificate(session);
  if (!peer) return SEC_E_NO_CREDENTIALS;
  unsigned char* der = nullptr;
  const int size = i2d_X509(peer, &der);
  X509_free(peer);
  if (size <= 0) return SEC_E_INTERNAL_ERROR;
  PCCERT_CONTEXT certificate =
      CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der, static_cast<DWORD>(size));
  OPENSSL_free(der);
  if (!certificate) return SEC_E_INTERNAL_ERROR;
  *static_cast<PCCERT_CONTEXT*>(buffer) = certificate;
  return SEC_E_OK;
}

}  // extern "C"
