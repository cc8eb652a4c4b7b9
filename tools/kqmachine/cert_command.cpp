// "kqmachine cert": the machine's root store, which every TLS client of the machine
// trusts (beside the host's CA bundle).
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "commands.h"
#include "kq/machine/certificates.h"
#include "kq/machine/text.h"

namespace kqmachine {

namespace {

// Prints the verb's forms to stderr and returns exit code 2.
int usage() {
  std::fputs(
      "usage: kqmachine cert add-root <pem file> | list | store\n"
      "  add-root  adds the file's certificates to the machine's root store; prints their thumbprints\n"
      "  list      the roots added to the machine: thumbprint and subject\n"
      "  store     the host path of the whole store as one PEM file\n",
      stderr);
  return 2;
}

}  // namespace

int cert_command(const Args& args) {
  namespace certificates = kq::machine::certificates;
  // The file is read whole, in binary, and its text goes to add_roots. Each thumbprint add_roots
  // returns prints on its own line.
  if (args.size() == 2 && args[0] == L"add-root") {
    std::ifstream in(kq::text::to_utf8(args[1]), std::ios::binary);
    // A file that cannot be opened gives exit code 1, not the usage.
    if (!in) {
      std::fprintf(stderr, "ERROR: cannot read %s\n", kq::text::to_utf8(args[1]).c_str());
      return 1;
    }
    std::ostringstream pem;
    pem << in.rdbuf();
    for (const auto& thumbprint : certificates::add_roots(pem.str())) std::printf("%s\n", thumbprint.c_str());
    return 0;
  }
  if (args.size() == 1 && args[0] == L"list") {
    // One line per root: thumbprint, a space, then the subject.
    for (const auto& root : certificates::roots()) std::printf("%s %s\n", root.thumbprint.c_str(), root.subject.c_str());
    return 0;
  }
  if (args.size() == 1 && args[0] == L"store") {
    std::printf("%s\n", certificates::store_file().c_str());
    return 0;
  }
  // Any other verb or argument count prints the usage.
  return usage();
}

}  // namespace kqmachine
