// The machine's root store: the certificates every TLS client of the machine trusts.
// It is the host's CA bundle plus the roots the image lists ("root_certificates": PEM
// files, relative to the image's folder) and those added later (`kqmachine cert
// add-root`). The added roots are rows of `root_certificates` (SHA-1 thumbprint, DER);
// clients read the whole store as one PEM file.
#pragma once
#include <json/value.h>

#include <string>
#include <vector>

#include "kq/machine/db.h"

namespace kq::machine::certificates {

struct Root {
  std::string thumbprint;  // SHA-1 of the DER bytes, upper-case hex
  std::string subject;     // one line, OpenSSL's form
  std::string der;
};

// Adds every certificate of a PEM text (an existing one is kept); the thumbprints, in
// order. Throws std::runtime_error when the text holds no certificate. Logs `cert.root`
// (path = thumbprint) for each new root and rewrites the store's file.
std::vector<std::string> add_roots(const std::string& pem);
// The roots added to the machine (the host's bundle not included), oldest first.
std::vector<Root> roots();
// Host path of the store as one PEM file (the host's bundle, then the machine's roots),
// written when it is missing.
std::string store_file();

// At machine creation: the image's roots.
void populate(Connection& c, const std::string& root, const Json::Value& image);

}  // namespace kq::machine::certificates
