// The maker's common library: the machine's hardware identifier, mutexes shared by the
// machine's processes, and the library's counted initialisation.
#include <windows.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <string>

#include "tyk/basics.h"

namespace {

std::atomic<int> g_attached{0};
std::atomic<int> g_initialised{0};

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int n = static_cast<int>(text.size());
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), n, nullptr, 0, nullptr, nullptr);
  std::string out(bytes > 0 ? bytes : 0, '\0');
  if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), n, out.data(), bytes, nullptr, nullptr);
  return out;
}

// What identifies the machine: its name and the GUID of its system volume. Empty when
// neither can be read.
std::string machine_identity() {
  std::string identity;
  wchar_t name[256] = {};
  DWORD size = 256;
  if (GetComputerNameW(name, &size)) identity += utf8(std::wstring(name, size));
  identity += '|';
  wchar_t volume[MAX_PATH] = {};
  if (GetVolumeNameForVolumeMountPointW(L"C:\\", volume, MAX_PATH)) identity += utf8(volume);
  return identity.size() > 1 ? identity : std::string();
}

bool sha256(const std::string& data, unsigned char (&digest)[32]) {
  unsigned int length = 0;
  return EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) == 1 && length == 32;
}

}  // namespace

int GetHardwareId(BYTE* short_id, BYTE* long_id) {
  std::string identity = machine_identity();
  if (identity.empty()) return ERROR_NOT_FOUND;
  unsigned char long_digest[32];
  unsigned char short_digest[32];
  if (!sha256("hardware-id/32|" + identity, long_digest) || !sha256("hardware-id/16|" + identity, short_digest))
    return ERROR_INTERNAL_ERROR;
  if (long_id) std::memcpy(long_id, long_digest, 32);
  if (short_id) std::memcpy(short_id, short_digest, 16);
  return 0;
}

HANDLE secCreateSharedMutex(LPSECURITY_ATTRIBUTES security, BOOL initial_owner, DWORD identifier, BOOL global) {
  static const wchar_t digits[] = L"0123456789ABCDEF";
  std::wstring name = global ? L"Global\\tyk.shared." : L"Local\\tyk.shared.";
  for (int shift = 28; shift >= 0; shift -= 4) name += digits[(identifier >> shift) & 0xF];
  return CreateMutexW(security, initial_owner, name.c_str());
}

int tykbasicsDllMain(DWORD reason, void*, void*, void*) {
  if (reason == 1) {
    g_attached.fetch_add(1);
    return 0;
  }
  if (reason == 0) {
    int attached = g_attached.load();
    while (attached > 0 && !g_attached.compare_exchange_weak(attached, attached - 1)) {
    }
    return 0;
  }
  return ERROR_INVALID_PARAMETER;
}

int basicsInit(int) {
  if (g_attached.load() <= 0) return ERROR_INVALID_STATE;
  g_initialised.fetch_add(1);
  return 0;
}

void basicsFree(int) {
  int initialised = g_initialised.load();
  while (initialised > 0 && !g_initialised.compare_exchange_weak(initialised, initialised - 1)) {
  }
}

// The mark of a library of the maker's framework.
TYK_SDK_EXPORT void on_zentu_dll_unload() {}
