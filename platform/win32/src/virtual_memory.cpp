#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "internal.h"
#include "virtual_memory.h"

// kernel32's SetUnhandledExceptionFilter as GetProcAddress gives it: a page of its own
// whose first bytes stand for the function's first instructions. Nothing runs them;
// the function reads them and, once a caller made them "xor eax, eax; ret", returns null
// and changes nothing, as the patched function does on Windows.
namespace kq::win32 {

namespace {

constexpr unsigned char kEntryBytes[8] = {0x48, 0x8B, 0xC4, 0x48, 0x89, 0x58, 0x08, 0x55};
// IsDebuggerPresent: "jmp short +14" at its entry, its body 16 bytes in.
constexpr size_t kDebuggerEntry = 64;
constexpr size_t kDebuggerBody = kDebuggerEntry + 16;
constexpr unsigned char kDebuggerJump[2] = {0xEB, 0x0E};
constexpr unsigned char kDebuggerBytes[8] = {0x65, 0x48, 0x8B, 0x04, 0x25, 0x60, 0x00, 0x00};

struct Entry {
  std::mutex mu;
  unsigned char* page = nullptr;
  DWORD protect = PAGE_EXECUTE_READ;
};

Entry& entry() {
  static Entry* e = [] {
    auto* made = new Entry;
    void* page = mmap(nullptr, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) {
      made->page = static_cast<unsigned char*>(page);
      std::memcpy(made->page, kEntryBytes, sizeof kEntryBytes);
      std::memcpy(made->page + kDebuggerEntry, kDebuggerJump, sizeof kDebuggerJump);
      std::memcpy(made->page + kDebuggerBody, kDebuggerBytes, sizeof kDebuggerBytes);
      // Left writable, it says so: VirtualProtect hands back the protection it has.
      if (mprotect(page, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_READ) != 0) made->protect = PAGE_READWRITE;
    }
    return made;
  }();
  return *e;
}

int host_protection(DWORD protect) {
  switch (protect & 0xFF) {
    case PAGE_NOACCESS: return PROT_NONE;
    case PAGE_READONLY:
    case PAGE_EXECUTE:
    case PAGE_EXECUTE_READ: return PROT_READ;
    case PAGE_READWRITE:
    case PAGE_EXECUTE_READWRITE: return PROT_READ | PROT_WRITE;
    default: return -1;
  }
}

}  // namespace

void* unhandled_filter_entry() { return entry().page; }

// xor eax, eax; then ret or ret imm16.
bool returns_zero(const unsigned char* bytes) {
  return bytes && bytes[0] == 0x31 && bytes[1] == 0xC0 && (bytes[2] == 0xC3 || bytes[2] == 0xC2);
}

bool unhandled_filter_entry_disabled() { return returns_zero(entry().page); }

void* debugger_present_entry() { return entry().page ? entry().page + kDebuggerEntry : nullptr; }

bool debugger_present_entry_disabled() {
  unsigned char* at = entry().page;
  if (!at) return false;
  at += kDebuggerEntry;
  // A patch may have replaced the jump or the body it leads to.
  if (at[0] == 0xEB) at += 2 + static_cast<signed char>(at[1]);
  return returns_zero(at);
}

}  // namespace kq::win32

using namespace kq::win32;

extern "C" {

BOOL WINAPI FlushInstructionCache(HANDLE, LPCVOID, SIZE_T) { return TRUE; }

BOOL WINAPI VirtualProtect(LPVOID address, SIZE_T size, DWORD protect, PDWORD old) {
  if (!old) return fail(ERROR_INVALID_PARAMETER);
  Entry& e = entry();
  const size_t page_size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* start = static_cast<unsigned char*>(address);
  if (!e.page || start < e.page || size > page_size || start + size > e.page + page_size)
    return fail(ERROR_INVALID_ADDRESS);
  const int host = host_protection(protect);
  if (host < 0) return fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(e.mu);
  if (mprotect(e.page, page_size, host) != 0) return fail(ERROR_INVALID_PARAMETER);
  *old = e.protect;
  e.protect = protect;
  return TRUE;
}

}  // extern "C"
