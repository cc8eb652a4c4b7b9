// The maker's common library: the machine's hardware identifier, mutexes shared by the
// machine's processes, file signatures and digests, and the library's counted
// initialisation.
#include <windows.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "signature.h"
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

// A file open for reading, shared with readers only: nobody writes it while it is read.
class read_only_file {
 public:
  explicit read_only_file(const wchar_t* path)
      : handle_(path ? CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                   nullptr)
                     : INVALID_HANDLE_VALUE) {
    if (!path) SetLastError(ERROR_INVALID_PARAMETER);
  }
  ~read_only_file() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  read_only_file(const read_only_file&) = delete;
  read_only_file& operator=(const read_only_file&) = delete;

  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
  bool size(uint64_t& bytes) const {
    LARGE_INTEGER value{};
    if (!GetFileSizeEx(handle_, &value)) return false;
    bytes = static_cast<uint64_t>(value.QuadPart);
    return true;
  }
  // Hands `count` bytes from `offset` on to `sink` in pieces; false on a read failure.
  template <class Sink>
  bool read(uint64_t offset, uint64_t count, Sink sink) const {
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN)) return false;
    std::vector<unsigned char> buffer(1 << 16);
    while (count > 0) {
      DWORD want = static_cast<DWORD>(count < buffer.size() ? count : buffer.size());
      DWORD got = 0;
      if (!ReadFile(handle_, buffer.data(), want, &got, nullptr)) return false;
      if (got == 0) {
        SetLastError(ERROR_HANDLE_EOF);
        return false;
      }
      if (!sink(buffer.data(), got)) return false;
      count -= got;
    }
    return true;
  }

 private:
  HANDLE handle_;
};

struct md_ctx_free {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool verify_file(const wchar_t* path, DWORD selection) {
  read_only_file file(path);
  uint64_t size = 0;
  if (!file.is_open() || !file.size(size) || size < kq::signature::block_size) return false;
  uint64_t signed_size = size - kq::signature::block_size;
  unsigned char block[kq::signature::block_size];
  size_t filled = 0;
  if (!file.read(signed_size, kq::signature::block_size, [&](const unsigned char* data, DWORD count) {
        std::memcpy(block + filled, data, count);
        filled += count;
        return true;
      }))
    return false;
  kq::signature::verifier check;
  if (!check.begin(block, selection)) return false;
  return file.read(0, signed_size, [&](const unsigned char* data, DWORD count) { return check.update(data, count); }) &&
         check.finish();
}

}  // namespace

int DSA_FileVerify(const wchar_t* path, int, DWORD key_selection, int, int) {
  return verify_file(path, key_selection) ? 1 : 0;
}

int DSA_BlockVerify(const BYTE* data, DWORD size, DWORD key_selection, int, int) {
  return kq::signature::verify_bytes(data, size, key_selection) ? 1 : 0;
}

int sha256GenerateFromName(const wchar_t* path, BYTE* digest) {
  if (!digest) return ERROR_INVALID_PARAMETER;
  read_only_file file(path);
  uint64_t size = 0;
  if (!file.is_open() || !file.size(size)) return static_cast<int>(GetLastError());
  std::unique_ptr<EVP_MD_CTX, md_ctx_free> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return ERROR_INTERNAL_ERROR;
  bool digesting = true;
  if (!file.read(0, size, [&](const unsigned char* data, DWORD count) {
        digesting = EVP_DigestUpdate(context.get(), data, count) == 1;
        return digesting;
      }))
    return digesting ? static_cast<int>(GetLastError()) : ERROR_INTERNAL_ERROR;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), out, &length) != 1 || length != 32) return ERROR_INTERNAL_ERROR;
  std::memcpy(digest, out, 32);
  return 0;
}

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
