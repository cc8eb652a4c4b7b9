// Random bytes of CryptoAPI and CNG: the kernel's random source.
#include <bcrypt.h>
#include <wincrypt.h>

#include "internal.h"
#include "kq/machine/text.h"
#include "random_bytes.h"

using namespace kq::win32;

namespace {

class CryptProvider : public Object {};

struct KnownProvider {
  const wchar_t* name;
  DWORD type;
};
const KnownProvider kProviders[] = {{MS_DEF_PROV_W, PROV_RSA_FULL},
                                    {MS_ENHANCED_PROV_W, PROV_RSA_FULL},
                                    {MS_STRONG_PROV_W, PROV_RSA_FULL},
                                    {MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES}};

}  // namespace

extern "C" {

BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD type, DWORD flags) {
  if (!prov) return fail(ERROR_INVALID_PARAMETER);
  *prov = 0;
  if (flags & ~(CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT))
    return fail(static_cast<DWORD>(NTE_BAD_FLAGS));
  bool type_known = false, provider_known = !provider;
  for (const auto& p : kProviders) {
    if (p.type == type) type_known = true;
    if (provider && kq::text::iequals(provider, p.name)) {
      if (p.type != type) return fail(static_cast<DWORD>(NTE_PROV_TYPE_NO_MATCH));
      provider_known = true;
    }
  }
  if (!type_known) return fail(static_cast<DWORD>(NTE_PROV_TYPE_NOT_DEF));
  if (!provider_known) return fail(static_cast<DWORD>(NTE_KEYSET_NOT_DEF));
  // Only ephemeral contexts: no key container exists or can be made.
  if ((flags & CRYPT_VERIFYCONTEXT) != CRYPT_VERIFYCONTEXT || (container && *container))
    return fail(static_cast<DWORD>(NTE_BAD_KEYSET));
  *prov = reinterpret_cast<HCRYPTPROV>(handle_insert(std::make_shared<CryptProvider>()));
  return TRUE;
}

BOOL WINAPI CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
  HANDLE h = reinterpret_cast<HANDLE>(prov);
  if (!handle_get_as<CryptProvider>(h)) return fail(ERROR_INVALID_HANDLE);
  handle_close(h);
  if (flags) return fail(static_cast<DWORD>(NTE_BAD_FLAGS));
  return TRUE;
}

BOOL WINAPI CryptGenRandom(HCRYPTPROV prov, DWORD len, BYTE* buffer) {
  if (!handle_get_as<CryptProvider>(reinterpret_cast<HANDLE>(prov))) return fail(ERROR_INVALID_HANDLE);
  if (len && !buffer) return fail(ERROR_INVALID_PARAMETER);
  if (!random_bytes(buffer, len)) return fail(ERROR_GEN_FAILURE);
  return TRUE;
}

NTSTATUS WINAPI BCryptGenRandom(BCRYPT_ALG_HANDLE alg, PUCHAR buffer, ULONG len, ULONG flags) {
  if (alg || !(flags & BCRYPT_USE_SYSTEM_PREFERRED_RNG)) return STATUS_INVALID_HANDLE;
  if (len && !buffer) return STATUS_INVALID_PARAMETER;
  return random_bytes(buffer, len) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // extern "C"
