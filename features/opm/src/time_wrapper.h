// The messaging engine's clock and the text of a stored time. Components derive from
// time_wrapper::factory and make their clock through it, so a test (or another clock)
// replaces it by overriding one operation. No state: any thread.
#pragma once
#include <windows.h>

#include <ctime>
#include <memory>
#include <string>

namespace tyk::opm {

class time_wrapper_intf {
 public:
  // The current time broken down in the machine's time zone; throws std::exception
  // (empty message) when it cannot be computed.
  virtual struct tm local_time() = 0;
  // Whole seconds since 1970-01-01 00:00:00 UTC.
  virtual __time64_t now() = 0;

 protected:
  // Owned through a shared pointer made with the concrete clock.
  ~time_wrapper_intf() = default;
};

class time_wrapper final : public time_wrapper_intf {
 public:
  struct factory {
    virtual std::shared_ptr<time_wrapper_intf> create();
  };

  struct tm local_time() override;
  __time64_t now() override;
};

// "YYYY-MM-DD hh:mm:ss +0000" of seconds since 1970 UTC; empty outside 1970 to
// 3000-12-31 23:59:59 UTC. The fields are UTC, so the offset is always +0000.
template <class C>
std::basic_string<C> time_to_string(__time64_t time);
template <>
std::string time_to_string<char>(__time64_t time);
template <>
std::wstring time_to_string<wchar_t>(__time64_t time);

}  // namespace tyk::opm
