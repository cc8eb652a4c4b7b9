// COM on the calling thread as a member of the multithreaded apartment for the life of
// the scope, left on the same thread at its end when entering succeeded. A thread that
// already lives in a single-threaded apartment stays there (the result tells).
#pragma once
#include <objbase.h>

class MtaScope {
 public:
  MtaScope() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~MtaScope() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  MtaScope(const MtaScope&) = delete;
  MtaScope& operator=(const MtaScope&) = delete;
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};
