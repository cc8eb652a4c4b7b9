// The power changes the current machine has logged, oldest first: "<kind> <detail>".
#pragma once
#include <string>
#include <vector>

#include "kq/machine/machine.h"

namespace kq::testing {

inline std::vector<std::string> power_changes() {
  std::vector<std::string> out;
  auto& s = kq::machine::db().prepare("SELECT kind, detail FROM changes WHERE kind LIKE 'power.%' ORDER BY seq");
  while (s.step()) out.push_back(s.text(0) + " " + s.text(1));
  s.reset();
  return out;
}

}  // namespace kq::testing
