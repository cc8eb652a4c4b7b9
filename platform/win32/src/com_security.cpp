// CoInitializeSecurity, CoSetProxyBlanket and the compiler's _com_error.
#include <comdef.h>

#include <atomic>
#include <cwchar>

#include "com.h"
#include "com_security.h"
#include "internal.h"

namespace {

// Set once, by the first successful CoInitializeSecurity or by com_security_chosen, and never
// cleared.
std::atomic<bool> g_security_set{false};

// RPC levels are ordered numbers, so an upper bound is the whole check and the lowest values pass.
bool valid_authn_level(DWORD level) { return level <= RPC_C_AUTHN_LEVEL_PKT_PRIVACY; }
bool valid_imp_level(DWORD level) { return level <= RPC_C_IMP_LEVEL_DELEGATE; }

}  // namespace

namespace kq::win32 {

void com_security_chosen() { g_security_set.store(true); }

}  // namespace kq::win32

extern "C" {

HRESULT WINAPI CoInitializeSecurity(PVOID, LONG auth_count, SOLE_AUTHENTICATION_SERVICE* services, void* reserved1,
                                    DWORD authn_level, DWORD imp_level, void*, DWORD, void* reserved3) {
  // An auth_count of -1 lets COM pick the services. Below -1, or a positive count with no array,
  // is refused before the apartment is checked.
  if (reserved1 || reserved3 || (auth_count > 0 && !services) || auth_count < -1) return E_INVALIDARG;
  if (!valid_authn_level(authn_level) || !valid_imp_level(imp_level)) return E_INVALIDARG;
  if (!kq::win32::in_apartment()) return CO_E_NOTINITIALIZED;
  bool expected = false;
  // Only the first call that finds the flag false succeeds. Any later call, or one after
  // com_security_chosen, gets RPC_E_TOO_LATE.
  return g_security_set.compare_exchange_strong(expected, true) ? S_OK : RPC_E_TOO_LATE;
}

HRESULT WINAPI CoSetProxyBlanket(IUnknown* proxy, DWORD authn, DWORD authz, OLECHAR* principal, DWORD authn_level,
                                 DWORD imp_level, void* auth_info, DWORD capabilities) {
  if (!proxy) return E_INVALIDARG;
  IClientSecurity* security = nullptr;
  HRESULT hr = proxy->QueryInterface(IID_IClientSecurity, reinterpret_cast<void**>(&security));
  // A QueryInterface that succeeds yet yields null counts as no interface.
  if (FAILED(hr) || !security) return E_NOINTERFACE;
  hr = security->SetBlanket(proxy, authn, authz, principal, authn_level, imp_level, auth_info, capabilities);
  security->Release();
  return hr;
}

}  // extern "C"

[[noreturn]] void WINAPI _com_issue_error(HRESULT hr) { throw _com_error(hr); }

const TCHAR* _com_error::ErrorMessage() const noexcept {
  // message_ is filled only on the first call and reused after. Example: hr 0x80001234 gives
  // L"Unknown error 0x80001234".
  if (!message_[0]) std::swprintf(message_, 64, L"Unknown error 0x%08X", static_cast<unsigned>(hr_));
  return message_;
}
