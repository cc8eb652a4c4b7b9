// The compiler's COM support: _com_error carries a failed HRESULT as an exception
// (it does not derive from std::exception, as with the Microsoft compiler).
#pragma once
#include "windows.h"
#include "objbase.h"
#include "oleauto.h"

class _com_error {
 public:
  explicit _com_error(HRESULT hr, void* perrinfo = nullptr, bool fAddRef = false) noexcept : hr_(hr) {
    (void)perrinfo;
    (void)fAddRef;
  }
  _com_error(const _com_error&) = default;
  _com_error& operator=(const _com_error&) = default;
  virtual ~_com_error() = default;
  HRESULT Error() const noexcept { return hr_; }
  WORD WCode() const noexcept { return HRESULT_FACILITY(hr_) == FACILITY_ITF ? static_cast<WORD>(hr_ - 0x80040200) : 0; }
  // "Unknown error 0x%08X" unless the system has a text for the code.
  const TCHAR* ErrorMessage() const noexcept;

 private:
  HRESULT hr_;
  mutable WCHAR message_[64] = {};
};

// Throws _com_error(hr).
[[noreturn]] void WINAPI _com_issue_error(HRESULT hr);
