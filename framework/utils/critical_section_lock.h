// Holds a Windows critical section for the life of a scope.
#pragma once
#include <windows.h>

namespace tyk {

class critical_section_lock {
 public:
  explicit critical_section_lock(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~critical_section_lock() { LeaveCriticalSection(cs_); }
  critical_section_lock(const critical_section_lock&) = delete;
  critical_section_lock& operator=(const critical_section_lock&) = delete;

 private:
  CRITICAL_SECTION* cs_;
};

}  // namespace tyk
