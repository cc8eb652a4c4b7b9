// Variables of this process's Linux environment for as long as the object lives (the
// children started meanwhile inherit them).
#pragma once
#include <stdlib.h>

#include <utility>
#include <vector>

namespace kq::testing {

class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<std::pair<const char*, const char*>> variables)
      : variables_(std::move(variables)) {
    for (const auto& [name, value] : variables_) setenv(name, value, 1);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : variables_) unsetenv(name);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<const char*, const char*>> variables_;
};

}  // namespace kq::testing
