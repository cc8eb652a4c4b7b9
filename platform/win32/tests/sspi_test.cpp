// QueryContextAttributesW over the platform's TLS sessions.
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <sspi.h>
#include <schannel.h>

#include <gtest/gtest.h>

#include <string>

#include "kq/testing/net/http_server.h"

namespace {

using namespace kq::testing::net;

// Converts a PEM certificate to DER bytes with OpenSSL, the form the returned certificate context
// holds. If i2d_X509 yields no positive size, the result is empty.
std::string der_of(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  unsigned char* der = nullptr;
  const int size = i2d_X509(certificate, &der);
  std::string bytes(reinterpret_cast<const char*>(der), size > 0 ? size : 0);
  OPENSSL_free(der);
  X509_free(certificate);
  return bytes;
}

// A TLS client session with a kit server, handshake done.
class Session {
 public:
  // Connects to the server's loopback port and completes the TLS client handshake in the
  // constructor. The && chain runs connect, SSL_set_fd and SSL_connect in that order, stops at the
  // first failure, and only full success sets connected_.
  explicit Session(uint16_t port) : context_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(context_)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 SSL_set_fd(ssl_, fd_) == 1 && SSL_connect(ssl_) == 1;
  }
  // Frees the SSL before the context it was made from, then closes the socket.
  ~Session() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    ::close(fd_);
  }
  bool connected() const { return connected_; }
  // What libcurl reports as its TLS pointer: the session itself.
  PCtxtHandle handle() const { return reinterpret_cast<PCtxtHandle>(ssl_); }
  // The context lets a test create a second SSL that shares it but never connects or handshakes.
  SSL_CTX* context() const { return context_; }

 private:
  SSL_CTX* context_;
  SSL* ssl_;
  int fd_ = -1;
  bool connected_ = false;
};

TEST(SecurityContexts, TheRemoteCertificateIsTheServersOwn) {
  // The server is run once with a valid certificate and once with one from an unknown CA. In both
  // cases the answer must be the server's own certificate.
  for (CertKind kind : {CertKind::Valid, CertKind::UnknownCa}) {
    HttpServer server({.tls = true, .certificate = kind});
    Session session(server.port());
    ASSERT_TRUE(session.connected());
    PCCERT_CONTEXT certificate = nullptr;
    ASSERT_EQ(QueryContextAttributesW(session.handle(), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate), SEC_E_OK);
    ASSERT_NE(certificate, nullptr);
    // The context reports the X.509/PKCS#7 encoding pair, and its encoded bytes must equal the DER
    // of the PEM the server was given.
    EXPECT_EQ(certificate->dwCertEncodingType, DWORD(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(certificate->pbCertEncoded), certificate->cbCertEncoded),
              der_of(server_certificate(kind).certificate_pem));
    // The certificate context belongs to the caller and is released here.
    EXPECT_TRUE(CertFreeCertificateContext(certificate));
  }
}

TEST(SecurityContexts, WhatCannotBeAnsweredIsRefusedWithItsStatus) {
  HttpServer server({.tls = true});
  Session session(server.port());
  ASSERT_TRUE(session.connected());
  PCCERT_CONTEXT certificate = nullptr;
  // A null handle and a null output pointer both give SEC_E_INVALID_HANDLE. An attribute code the
  // function does not answer gives SEC_E_UNSUPPORTED_FUNCTION.
  EXPECT_EQ(QueryContextAttributesW(nullptr, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate), SEC_E_INVALID_HANDLE);
  EXPECT_EQ(QueryContextAttributesW(session.handle(), SECPKG_ATTR_REMOTE_CERT_CONTEXT, nullptr),
            SEC_E_INVALID_HANDLE);
  EXPECT_EQ(QueryContextAttributesW(session.handle(), 0x54, &certificate), SEC_E_UNSUPPORTED_FUNCTION);
  // An SSL that never handshook has no peer certificate, so the query fails with
  // SEC_E_NO_CREDENTIALS.
  SSL* unconnected = SSL_new(session.context());
  EXPECT_EQ(QueryContextAttributesW(reinterpret_cast<PCtxtHandle>(unconnected), SECPKG_ATTR_REMOTE_CERT_CONTEXT,
                                    &certificate),
            SEC_E_NO_CREDENTIALS);
  SSL_free(unconnected);
  // None of the failing calls wrote to the output, so it is still nullptr.
  EXPECT_EQ(certificate, nullptr);

  // Secur32.dll is answered by the stand-in.
  HMODULE secur32 = LoadLibraryW(L"secur32.dll");
  ASSERT_NE(secur32, nullptr);
  // Resolving the export by name from the loaded DLL gives the very function this test links
  // against.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(secur32, "QueryContextAttributesW")),
            reinterpret_cast<void*>(&QueryContextAttributesW));
}

}  // namespace
