// Certificates for loopback TLS servers, made once per test process: a test root CA
// (add it to a machine's root store to trust it) and server certificates signed by it
// or by a second CA that nobody trusts.
#pragma once
#include <string>

namespace kq::testing::net {

enum class CertKind {
  Valid,       // the test CA's, for the names below
  UnknownCa,   // the same names, signed by an untrusted CA
  WrongName,   // the test CA's, for "wrong.invalid" only
  Expired,     // the test CA's, for the names below, ended a year ago
};

// Names the valid certificates carry: localhost, kit.test, *.kit.test, 127.0.0.1, ::1.
inline constexpr const char* kCertifiedName = "kit.test";

struct ServerCertificate {
  std::string certificate_pem;
  std::string key_pem;
};

// The test root CA's certificate (PEM).
const std::string& test_ca_pem();
const ServerCertificate& server_certificate(CertKind kind);

}  // namespace kq::testing::net
