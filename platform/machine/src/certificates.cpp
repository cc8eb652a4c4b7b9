#include "kq/machine/certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "kq/machine/machine.h"

namespace fs = std::filesystem;

namespace kq::machine::certificates {

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

std::vector<X509Ptr> parse_pem(const std::string& pem) {
  std::vector<X509Ptr> found;
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) found.emplace_back(cert, X509_free);
  return found;
}

std::string der_of(X509* cert) {
  unsigned char* bytes = nullptr;
  int length = i2d_X509(cert, &bytes);
  if (length <= 0) throw std::runtime_error("certificate cannot be encoded");
  std::string der(reinterpret_cast<char*>(bytes), static_cast<size_t>(length));
  OPENSSL_free(bytes);
  return der;
}

std::string thumbprint_of(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha1(), digest, &length);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}

std::string pem_of(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) return {};
  BioPtr out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(out.get(), cert.get());
  char* data = nullptr;
  long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

std::string host_bundle() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  std::ifstream in(env && *env ? env : X509_get_default_cert_file(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string store_path(const std::string& root) { return root + "/run/root-store.pem"; }

std::vector<std::string> insert(Connection& c, const std::string& pem) {
  std::vector<X509Ptr> certs = parse_pem(pem);
  if (certs.empty()) throw std::runtime_error("no certificate in the PEM text");
  std::vector<std::string> thumbprints;
  for (const auto& cert : certs) {
    std::string thumbprint = thumbprint_of(cert.get());
    std::string der = der_of(cert.get());
    int added = c.prepare("INSERT OR IGNORE INTO root_certificates(thumbprint, der) VALUES(?1, ?2)")
                    .bind(1, thumbprint)
                    .bind_blob(2, der.data(), der.size())
                    .exec();
    if (added) log_change(c, "cert.root", thumbprint);
    thumbprints.push_back(thumbprint);
  }
  return thumbprints;
}

std::vector<std::string> ders(Connection& c) {
  std::vector<std::string> all;
  auto& s = c.prepare("SELECT der FROM root_certificates ORDER BY rowid");
  while (s.step()) all.push_back(s.blob(0));
  s.reset();
  return all;
}

// The whole store, written beside its final name and moved into place, so a reader
// sees the old file or the new one.
void write_store(const std::string& root, const std::vector<std::string>& machine_roots) {
  std::string text = host_bundle();
  if (!text.empty() && text.back() != '\n') text += '\n';
  for (const auto& der : machine_roots) text += pem_of(der);
  fs::create_directories(fs::path(root) / "run");
  const std::string path = store_path(root);
  const std::string temporary = path + "." + std::to_string(getpid()) + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary);
  }
  fs::rename(temporary, path);
}

}  // namespace

std::vector<std::string> add_roots(const std::string& pem) {
  Connection& c = db();
  std::vector<std::string> thumbprints;
  std::vector<std::string> all;
  {
    Transaction t(c);
    thumbprints = insert(c, pem);
    all = ders(c);
    t.commit();
  }
  write_store(root(), all);
  return thumbprints;
}

std::vector<Root> roots() {
  std::vector<Root> all;
  for (auto& der : ders(db())) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    if (!cert) continue;
    char subject[512];
    X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject);
    all.push_back({thumbprint_of(cert.get()), subject, std::move(der)});
  }
  return all;
}

std::string store_file() {
  const std::string& r = root();
  const std::string path = store_path(r);
  std::error_code ec;
  if (!fs::exists(path, ec)) write_store(r, ders(db()));
  return path;
}

void populate(Connection& c, const std::string& root, const Json::Value& image) {
  for (const auto& file : image["root_certificates"]) {
    fs::path path = file.asString();
    if (path.is_relative()) path = fs::path(image["image_dir"].asString()) / path;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("image root certificate not found: " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    insert(c, text.str());
  }
  write_store(root, ders(c));
}

}  // namespace kq::machine::certificates
