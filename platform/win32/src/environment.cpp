#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "environment_block.h"
#include "fault_path.h"
#include "internal.h"
#include "kq/machine/machine.h"
#include "kq/machine/paths.h"
#include "kq/machine/text.h"
#include <shlobj.h>

namespace kq::win32 {

namespace {

namespace machine = kq::machine;

using Variables = std::vector<std::pair<std::wstring, std::wstring>>;

bool find_variable(const Variables& vars, std::wstring_view name, std::wstring* value) {
  for (auto& [n, v] : vars)
    if (text::iequals(n, name)) {
      if (value) *value = v;
      return true;
    }
  return false;
}

std::wstring variables_block(const Variables& vars) {
  std::wstring b;
  for (auto& [n, v] : vars) b += n + L"=" + v + L'\0';
  b += L'\0';
  return b;
}

// Threads handling a fault that read the environment without its locks (the faulting
// thread may hold one); what they may be reading is freed only while there are none.
std::atomic<int> g_fault_readers{0};

struct FaultReading {
  FaultReading() { g_fault_readers.fetch_add(1, std::memory_order_seq_cst); }
  ~FaultReading() { g_fault_readers.fetch_sub(1, std::memory_order_seq_cst); }
};

// The process's environment block: ordered, names compared without case. Each change
// also publishes a copy that a fault handler reads without the lock.
class Environment {
 public:
  struct Snapshot {
    std::wstring cwd;
    Variables vars;
  };

  Environment() {
    load();
    std::lock_guard lock(mu_);
    publish_locked();
  }
  ~Environment() {
    delete published_.load(std::memory_order_relaxed);
    for (const Snapshot* s : retired_) delete s;
  }

  bool get(std::wstring_view name, std::wstring* value) {
    std::lock_guard lock(mu_);
    return find_variable(vars_, name, value);
  }

  void set(std::wstring_view name, const wchar_t* value) {
    std::lock_guard lock(mu_);
    auto it = vars_.begin();
    while (it != vars_.end() && !text::iequals(it->first, name)) ++it;
    if (it != vars_.end()) {
      if (value) it->second = value;
      else vars_.erase(it);
    } else if (value) {
      vars_.emplace_back(std::wstring(name), value);
    }
    publish_locked();
  }

  std::wstring block() {
    std::lock_guard lock(mu_);
    return variables_block(vars_);
  }

  std::wstring cwd() {
    std::lock_guard lock(mu_);
    return cwd_;
  }
  void set_cwd(std::wstring c) {
    std::lock_guard lock(mu_);
    cwd_ = std::move(c);
    publish_locked();
  }

  // The last published copy; the caller counts itself among the fault readers first.
  const Snapshot* published() const { return published_.load(std::memory_order_seq_cst); }

 private:
  void publish_locked() {
    const Snapshot* old = published_.exchange(new Snapshot{cwd_, vars_}, std::memory_order_seq_cst);
    if (old) retired_.push_back(old);
    if (g_fault_readers.load(std::memory_order_seq_cst) != 0) return;
    for (const Snapshot* s : retired_) delete s;
    retired_.clear();
  }

  void load() {
    // A process started by another process of the machine inherits its block.
    if (const char* inherited = std::getenv("KQ_WINENV"); inherited && *inherited) {
      std::wstring all = text::from_utf8(inherited);
      size_t i = 0;
      while (i < all.size()) {
        size_t j = all.find(L'\x1f', i);
        if (j == std::wstring::npos) j = all.size();
        std::wstring_view entry(all.data() + i, j - i);
        size_t eq = entry.find(L'=', 1);
        if (eq != std::wstring_view::npos) vars_.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
        i = j + 1;
      }
    } else {
      vars_ = machine_environment(identity().user_sid);
    }
    // A 32-bit process on 64-bit Windows sees its own view, whoever started it.
    if (identity().wow64) {
      auto put = [&](const std::wstring& name, const std::wstring& value) {
        for (auto& [n, v] : vars_)
          if (text::iequals(n, name)) {
            v = value;
            return;
          }
        vars_.emplace_back(name, value);
      };
      put(L"PROCESSOR_ARCHITEW6432", L"AMD64");
      put(L"PROCESSOR_ARCHITECTURE", L"x86");
      put(L"ProgramFiles", L"C:\\Program Files (x86)");
      put(L"CommonProgramFiles", L"C:\\Program Files (x86)\\Common Files");
    }
    if (const char* c = std::getenv("KQ_WINCWD"); c && *c) cwd_ = text::from_utf8(c);
    else cwd_ = L"C:\\Windows\\system32";
  }

  std::mutex mu_;
  Variables vars_;
  std::wstring cwd_;
  std::atomic<const Snapshot*> published_{nullptr};
  std::vector<const Snapshot*> retired_;  // under mu_
};

// The environment last built, as a fault handler finds it.
std::atomic<Environment*> g_environment{nullptr};

// Rebuilt when tests point the process at another machine.
Environment& env() {
  static std::mutex mu;
  static Environment* e = nullptr;
  static uint64_t generation = 0;
  std::lock_guard lock(mu);
  if (!e || generation != machine::generation()) {
    g_environment.store(nullptr, std::memory_order_seq_cst);
    // One a fault handler may be reading stays.
    if (g_fault_readers.load(std::memory_order_seq_cst) == 0) delete e;
    e = nullptr;  // a machine that cannot be read leaves none, rather than a freed one
    e = new Environment;
    generation = machine::generation();
    g_environment.store(e, std::memory_order_seq_cst);
  }
  return *e;
}

// In a fault, what the environment holds as last published, read without its locks:
// read(snapshot) of the published copy, false when there is none.
template <class Read>
bool read_in_fault(Read read) {
  FaultReading reading;
  const Environment* e = g_environment.load(std::memory_order_seq_cst);
  const Environment::Snapshot* s = e ? e->published() : nullptr;
  if (!s) return false;
  read(*s);
  return true;
}

bool get_variable(std::wstring_view name, std::wstring* value) {
  if (fault_path::active()) {
    bool found = false;
    read_in_fault([&](const Environment::Snapshot& s) { found = find_variable(s.vars, name, value); });
    return found;
  }
  return env().get(name, value);
}

std::wstring current_block() {
  if (fault_path::active()) {
    std::wstring block = std::wstring(2, L'\0');
    read_in_fault([&](const Environment::Snapshot& s) { block = variables_block(s.vars); });
    return block;
  }
  return env().block();
}

}  // namespace

std::wstring env_get(std::wstring_view name, bool* found) {
  std::wstring v;
  bool f = get_variable(name, &v);
  if (found) *found = f;
  return v;
}

std::wstring current_directory() {
  if (fault_path::active()) {
    std::wstring cwd;
    read_in_fault([&](const Environment::Snapshot& s) { cwd = s.cwd; });
    return cwd;
  }
  return env().cwd();
}

}  // namespace kq::win32

using namespace kq::win32;
namespace text = kq::text;

extern "C" {

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  if (!name) return fail(ERROR_INVALID_PARAMETER, DWORD(0));
  std::wstring v;
  try {
    if (!get_variable(name, &v)) return fail(ERROR_ENVVAR_NOT_FOUND, DWORD(0));
  } catch (const std::exception&) {
    // No machine (a test's machine is gone, the process is on its way out): no variables.
    return fail(ERROR_ENVVAR_NOT_FOUND, DWORD(0));
  }
  SetLastError(ERROR_SUCCESS);
  return copy_out(v, buffer, size);
}

BOOL WINAPI SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (!name || !*name || wcschr(name + 1, L'=')) return fail(ERROR_INVALID_PARAMETER);
  env().set(name, value);
  return TRUE;
}

DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR src, LPWSTR dst, DWORD size) {
  if (!src) return fail(ERROR_INVALID_PARAMETER, DWORD(0));
  std::wstring out =
      expand_variables(src, [](std::wstring_view name, std::wstring* value) { return get_variable(name, value); });
  DWORD need = static_cast<DWORD>(out.size() + 1);
  if (dst && size >= need) {
    out.copy(dst, out.size());
    dst[out.size()] = 0;
  }
  return need;
}

LPWCH WINAPI GetEnvironmentStringsW(void) {
  std::wstring b = current_block();
  auto* p = static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, b.size() * sizeof(wchar_t)));
  if (p) b.copy(p, b.size());
  return p;
}

BOOL WINAPI FreeEnvironmentStringsW(LPWCH penv) { return HeapFree(GetProcessHeap(), 0, penv); }

DWORD WINAPI GetCurrentDirectoryW(DWORD size, LPWSTR buffer) { return copy_out(current_directory(), buffer, size); }

BOOL WINAPI SetCurrentDirectoryW(LPCWSTR path) {
  if (!path) return fail(ERROR_INVALID_PARAMETER);
  std::wstring full = kq::machine::normalize_windows_path(path, env().cwd());
  if (full.empty()) return fail(ERROR_INVALID_NAME);
  DWORD attrs = GetFileAttributesW(full.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return FALSE;
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return fail(ERROR_DIRECTORY);
  env().set_cwd(full);
  return TRUE;
}

UINT WINAPI GetWindowsDirectoryW(LPWSTR buffer, UINT size) { return copy_out(L"C:\\Windows", buffer, size); }
UINT WINAPI GetSystemWindowsDirectoryW(LPWSTR buffer, UINT size) { return copy_out(L"C:\\Windows", buffer, size); }
UINT WINAPI GetSystemDirectoryW(LPWSTR buffer, UINT size) { return copy_out(L"C:\\Windows\\system32", buffer, size); }
UINT WINAPI GetSystemWow64DirectoryW(LPWSTR buffer, UINT size) {
  return copy_out(L"C:\\Windows\\SysWOW64", buffer, size);
}

BOOL WINAPI GetComputerNameW(LPWSTR buffer, LPDWORD size) {
  if (!size) return fail(ERROR_INVALID_PARAMETER);
  std::wstring name = text::from_utf8(kq::machine::meta("computer_name", "KQ-LAPTOP"));
  if (!buffer || *size <= name.size()) {
    *size = static_cast<DWORD>(name.size() + 1);
    return fail(ERROR_BUFFER_OVERFLOW);
  }
  *size = copy_out(name, buffer, *size);
  return TRUE;
}

BOOL WINAPI GetComputerNameExW(COMPUTER_NAME_FORMAT, LPWSTR buffer, LPDWORD size) {
  if (!size) return fail(ERROR_INVALID_PARAMETER);
  std::wstring name = text::from_utf8(kq::machine::meta("computer_name", "KQ-LAPTOP"));
  if (!buffer || *size <= name.size()) {
    *size = static_cast<DWORD>(name.size() + 1);
    return fail(ERROR_MORE_DATA);
  }
  *size = copy_out(name, buffer, *size);
  return TRUE;
}

HRESULT WINAPI SHGetFolderPathW(HWND, int csidl, HANDLE token, DWORD, LPWSTR path) {
  if (!path) return E_INVALIDARG;
  if (token) return E_NOTIMPL;  // other users' folders come with tokens
  bool create = (csidl & CSIDL_FLAG_CREATE) != 0;
  csidl &= ~CSIDL_FLAG_MASK;
  auto var = [](const wchar_t* name) { return env_get(name); };
  std::wstring p;
  switch (csidl) {
    case CSIDL_COMMON_APPDATA: p = var(L"ProgramData"); break;
    case CSIDL_WINDOWS: p = L"C:\\Windows"; break;
    case CSIDL_SYSTEM: p = L"C:\\Windows\\system32"; break;
    case CSIDL_SYSTEMX86: p = L"C:\\Windows\\SysWOW64"; break;
    case CSIDL_FONTS: p = L"C:\\Windows\\Fonts"; break;
    case CSIDL_PROGRAM_FILES: p = var(L"ProgramFiles"); break;
    case CSIDL_PROGRAM_FILESX86: p = L"C:\\Program Files (x86)"; break;
    case CSIDL_PROGRAM_FILES_COMMON: p = var(L"CommonProgramFiles"); break;
    case CSIDL_PROGRAM_FILES_COMMONX86: p = L"C:\\Program Files (x86)\\Common Files"; break;
    case CSIDL_APPDATA: p = var(L"APPDATA"); break;
    case CSIDL_LOCAL_APPDATA: p = var(L"LOCALAPPDATA"); break;
    case CSIDL_INTERNET_CACHE: p = var(L"LOCALAPPDATA") + L"\\Microsoft\\Windows\\INetCache"; break;
    case CSIDL_PROFILE: p = var(L"USERPROFILE"); break;
    case CSIDL_PERSONAL: p = var(L"USERPROFILE") + L"\\Documents"; break;
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY: p = var(L"USERPROFILE") + L"\\Desktop"; break;
    case CSIDL_STARTUP: p = var(L"APPDATA") + L"\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"; break;
    case CSIDL_PROGRAMS: p = var(L"APPDATA") + L"\\Microsoft\\Windows\\Start Menu\\Programs"; break;
    case CSIDL_STARTMENU: p = var(L"APPDATA") + L"\\Microsoft\\Windows\\Start Menu"; break;
    case CSIDL_COMMON_DOCUMENTS: p = var(L"PUBLIC") + L"\\Documents"; break;
    case CSIDL_COMMON_DESKTOPDIRECTORY: p = var(L"PUBLIC") + L"\\Desktop"; break;
    case CSIDL_COMMON_STARTMENU: p = var(L"ProgramData") + L"\\Microsoft\\Windows\\Start Menu"; break;
    case CSIDL_COMMON_PROGRAMS: p = var(L"ProgramData") + L"\\Microsoft\\Windows\\Start Menu\\Programs"; break;
    case CSIDL_COMMON_STARTUP:
      p = var(L"ProgramData") + L"\\Microsoft\\Windows\\Start Menu\\Programs\\Startup";
      break;
    default: return E_INVALIDARG;
  }
  if (p.empty() || p.size() >= MAX_PATH) return E_FAIL;
  DWORD attrs = GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    if (!create) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    // Create each missing level.
    for (size_t i = 3; i <= p.size(); ++i)
      if (i == p.size() || p[i] == L'\\') CreateDirectoryW(p.substr(0, i).c_str(), nullptr);
    if (GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES) return HRESULT_FROM_WIN32(GetLastError());
  }
  copy_out(p, path, MAX_PATH);
  return S_OK;
}

BOOL WINAPI SHGetSpecialFolderPathW(HWND hwnd, LPWSTR path, int csidl, BOOL create) {
  return SUCCEEDED(SHGetFolderPathW(hwnd, csidl | (create ? CSIDL_FLAG_CREATE : 0), nullptr, 0, path));
}

}  // extern "C"
