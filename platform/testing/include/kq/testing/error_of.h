// The message of the exception a call throws, for tests that check what a failure says.
#pragma once
#include <exception>
#include <string>

namespace kq::testing {

// What `f` throws; "(no error)" when it returns.
template <class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace kq::testing
