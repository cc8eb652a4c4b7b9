// Asks the installed-product probe once and prints the answer.
//   product <brand> <number> <flags>   "true", "false" or "error <code> <text>"
//   external <brand> <number>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "exceptions/exceptions.h"
#include "product_installed/installed.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string what = argv[1];
  int32_t brand = std::atoi(argv[2]);
  int32_t number = std::atoi(argv[3]);
  tyk::framework::product_installed::installed probe;
  try {
    bool found = what == "external" ? probe.is_external_product_installed(brand, number)
                                    : probe.is_product_installed(brand, number,
                                                                 argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 255);
    std::printf("%s\n", found ? "true" : "false");
  } catch (const tyk::exceptions::error& e) {
    std::printf("error %u %s\n", e.code(), e.what());
  }
  return 0;
}
