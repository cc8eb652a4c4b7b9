#include "kq/testing/net/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kq::testing::net {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr long kDay = 24 * 60 * 60;
constexpr const char* kNames = "DNS:localhost,DNS:kit.test,DNS:*.kit.test,IP:127.0.0.1,IP:::1";

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation failed");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "bad extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `key`, signed by the issuer (itself when null), valid from
// `from_days` to `to_days` around now.
Cert make_certificate(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long from_days,
                      long to_days, const char* names) {
  Cert cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from_days * kDay);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), to_days * kDay);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Loopback kit"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                             -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (names) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, names);
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing failed");
  return cert;
}

std::string pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(out.get(), cert);
  char* data = nullptr;
  long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

std::string pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

struct Authority {
  std::string ca_pem;
  std::vector<ServerCertificate> servers;  // by CertKind

  Authority() {
    Key ca_key = make_key(), other_key = make_key();
    Cert ca = make_certificate("Loopback kit test CA", ca_key.get(), nullptr, nullptr, -1, 3650, nullptr);
    Cert other = make_certificate("Loopback kit untrusted CA", other_key.get(), nullptr, nullptr, -1, 3650, nullptr);
    ca_pem = pem(ca.get());
    struct Made {
      X509* issuer;
      EVP_PKEY* issuer_key;
      long from, to;
      const char* names;
    };
    const Made kinds[] = {
        {ca.get(), ca_key.get(), -1, 365, kNames},            // Valid
        {other.get(), other_key.get(), -1, 365, kNames},      // UnknownCa
        {ca.get(), ca_key.get(), -1, 365, "DNS:wrong.invalid"},  // WrongName
        {ca.get(), ca_key.get(), -730, -365, kNames},         // Expired
    };
    for (const auto& kind : kinds) {
      Key key = make_key();
      Cert cert = make_certificate(kCertifiedName, key.get(), kind.issuer, kind.issuer_key, kind.from, kind.to,
                                   kind.names);
      servers.push_back({pem(cert.get()), pem(key.get())});
    }
  }
};

const Authority& authority() {
  static const Authority made;
  return made;
}

}  // namespace

const std::string& test_ca_pem() { return authority().ca_pem; }

const ServerCertificate& server_certificate(CertKind kind) {
  return authority().servers.at(static_cast<size_t>(kind));
}

}  // namespace kq::testing::net
