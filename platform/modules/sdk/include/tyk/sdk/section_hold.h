// Holds a critical section for a scope; a null section holds nothing (a lock that
// somebody else publishes may be missing).
#pragma once
#include <windows.h>

namespace tyk::sdk {

class section_hold {
 public:
  explicit section_hold(CRITICAL_SECTION& cs) : section_hold(&cs) {}
  explicit section_hold(CRITICAL_SECTION* cs) : cs_(cs) {
    if (cs_) EnterCriticalSection(cs_);
  }
  ~section_hold() {
    if (cs_) LeaveCriticalSection(cs_);
  }
  section_hold(const section_hold&) = delete;
  section_hold& operator=(const section_hold&) = delete;

 private:
  CRITICAL_SECTION* cs_;
};

}  // namespace tyk::sdk
