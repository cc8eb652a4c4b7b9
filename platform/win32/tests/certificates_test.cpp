// The machine's root store and certificate contexts.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kq/machine/certificates.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/net/test_ca.h"

namespace {

namespace certificates = kq::machine::certificates;
using kq::testing::net::test_ca_pem;

// Reads the whole file in binary mode, so the bytes compared below are exact.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class RootStore : public kq::testing::MachineTest {};

// Adding the same PEM twice yields the same thumbprints and one root. The store file is the host's
// bundle unchanged, followed by the PEM once.
TEST_F(RootStore, AddedRootsJoinTheHostsBundleOnce) {
  const std::string before = read_file(certificates::store_file());
  EXPECT_TRUE(certificates::roots().empty());
  const auto first = certificates::add_roots(test_ca_pem());
  const auto again = certificates::add_roots(test_ca_pem());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(again, first);
  const auto roots = certificates::roots();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].thumbprint, first[0]);
  EXPECT_NE(roots[0].subject.find("CN=Loopback kit test CA"), std::string::npos) << roots[0].subject;
  const std::string after = read_file(certificates::store_file());
  // rfind at position 0 returns 0 only when after starts with before.
  EXPECT_EQ(after.rfind(before, 0), 0u) << "the host's bundle comes first, as it was";
  EXPECT_EQ(after.substr(before.size()), test_ca_pem());

  // Text holding no certificate makes add_roots throw instead of returning an empty list.
  EXPECT_THROW(certificates::add_roots("no certificate here"), std::runtime_error);
  std::string output;
  EXPECT_EQ(run_tool("kqmachine cert list", &output), 0);
  // The comparison holds only when the thumbprint is 40 characters long, so the listing must start
  // with the thumbprint and a space.
  EXPECT_EQ(output.substr(0, 41), first[0] + " ");
  const std::string garbage = root() + "/garbage.pem";
  std::ofstream(garbage) << "garbage";
  // A file with no certificate makes the tool exit with 1 and leaves the store at one root.
  EXPECT_EQ(run_tool("kqmachine cert add-root " + garbage, &output), 1);
  EXPECT_EQ(certificates::roots().size(), 1u);
}

// A root the image lists is in the store from the start.
class ImageRoots : public kq::testing::MachineTest {
 protected:
  // The process id in the file name keeps test processes from sharing the file. The PEM is written
  // when the fixture is constructed.
  ImageRoots() : file_(std::filesystem::temp_directory_path() / ("kq-image-root-" + std::to_string(getpid()) + ".pem")) {
    std::ofstream(file_) << test_ca_pem();
  }
  // The temporary PEM is removed when the fixture is destroyed.
  ~ImageRoots() override { std::filesystem::remove(file_); }
  // The image lists the one temporary file as a root certificate.
  Json::Value image_overrides() const override {
    Json::Value overrides;
    overrides["root_certificates"].append(file_.string());
    return overrides;
  }
  std::filesystem::path file_;
};

TEST_F(ImageRoots, AreThereFromTheStart) {
  ASSERT_EQ(certificates::roots().size(), 1u);
  // The image's root is in the store file as well as in the list of roots.
  EXPECT_NE(read_file(certificates::store_file()).find(test_ca_pem()), std::string::npos);
}

TEST_F(RootStore, CertificateContextsCarryTheirBytesAndAreCounted) {
  certificates::add_roots(test_ca_pem());
  const std::string der = certificates::roots().at(0).der;
  const auto* bytes = reinterpret_cast<const BYTE*>(der.data());
  // The DER bytes of the root just added go in, with both encoding flags.
  PCCERT_CONTEXT context =
      CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, bytes, static_cast<DWORD>(der.size()));
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->dwCertEncodingType, DWORD(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING));
  ASSERT_EQ(context->cbCertEncoded, der.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(context->pbCertEncoded), der.size()), der);
  // The context keeps its own copy of the bytes, not a pointer into der.
  EXPECT_NE(context->pbCertEncoded, bytes) << "a copy of its own";
  // Duplicating returns the same pointer and adds a reference. The first free leaves the context
  // readable, and the second releases it.
  EXPECT_EQ(CertDuplicateCertificateContext(context), context);
  EXPECT_TRUE(CertFreeCertificateContext(context));
  EXPECT_EQ(context->cbCertEncoded, der.size()) << "one reference is left";
  EXPECT_TRUE(CertFreeCertificateContext(context));
  // Freeing null reports success.
  EXPECT_TRUE(CertFreeCertificateContext(nullptr));

  // DER cut short by one byte fails with CRYPT_E_ASN1_BADTAG.
  EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, bytes, static_cast<DWORD>(der.size() - 1)), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(CRYPT_E_ASN1_BADTAG));
  // PKCS_7_ASN_ENCODING without X509_ASN_ENCODING is refused with E_INVALIDARG.
  EXPECT_EQ(CertCreateCertificateContext(PKCS_7_ASN_ENCODING, bytes, static_cast<DWORD>(der.size())), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(E_INVALIDARG));
}

}  // namespace
