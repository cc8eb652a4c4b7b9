// A desktop program of the user's session: it owns a titled top-level window and ends
// when that window is closed (WM_CLOSE), as a tray program does. Every start, close and
// exit is a JSON line of "C:\ProgramData\KqDesktopApp\events.log".
//
// Arguments: /background (the window stays hidden), --kq-owned (the titled window is
// owned by an untitled one, which is the one to close), --kq-title <text> (default: the
// program's file name without extension).
#include <windows.h>
#include <sddl.h>
#include <shellapi.h>

#include <string>
#include <vector>

// 32-bit, as the program it stands in for.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace {

constexpr wchar_t kLogFolder[] = L"C:\\ProgramData\\KqDesktopApp";
constexpr wchar_t kLog[] = L"C:\\ProgramData\\KqDesktopApp\\events.log";
constexpr wchar_t kClass[] = L"KqDesktopAppWindow";

int g_windows = 0;

std::string utf8(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::string quoted(const std::wstring& w) {
  std::string out = "\"";
  for (char c : utf8(w)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One line per event, appended under a lock so that instances never mix their lines.
void record(const std::string& event, const std::string& more = {}) {
  CreateDirectoryW(kLogFolder, nullptr);
  HANDLE f = CreateFileW(kLog, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  OVERLAPPED all{};
  LockFileEx(f, LOCKFILE_EXCLUSIVE_LOCK, 0, 0xFFFFFFFF, 0xFFFFFFFF, &all);
  std::string line = "{\"event\":\"" + event + "\",\"pid\":" + std::to_string(GetCurrentProcessId()) + more + "}\n";
  DWORD done = 0;
  WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
  UnlockFileEx(f, 0, 0xFFFFFFFF, 0xFFFFFFFF, &all);
  CloseHandle(f);
}

std::wstring user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  BYTE buf[256];
  DWORD n = 0;
  std::wstring sid;
  if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &n)) {
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text)) {
      sid = text;
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return sid;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CLOSE:
      record("close", ",\"hwnd\":" + std::to_string(reinterpret_cast<uintptr_t>(hwnd)));
      break;
    case WM_DESTROY:
      if (--g_windows == 0) PostQuitMessage(0);
      return 0;
    default: break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  bool background = false, owned = false;
  WCHAR image[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, image, MAX_PATH * 4);
  std::wstring path(image, n);
  std::wstring title = path.substr(path.find_last_of(L'\\') + 1);
  title = title.substr(0, title.rfind(L'.'));
  for (int i = 1; i < argc; ++i) {
    std::wstring a = argv[i];
    if (lstrcmpiW(a.c_str(), L"/background") == 0) background = true;
    else if (a == L"--kq-owned") owned = true;
    else if (a == L"--kq-title" && i + 1 < argc) title = argv[++i];
  }
  LocalFree(argv);

  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  record("start", ",\"session\":" + std::to_string(session) + ",\"user\":" + quoted(user_sid()) +
                      ",\"image\":" + quoted(path) + ",\"cmdline\":" + quoted(GetCommandLineW()));

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = window_proc;
  wc.lpszClassName = kClass;
  if (!RegisterClassExW(&wc)) return 1;
  HWND owner = nullptr;
  if (owned) {
    owner = CreateWindowExW(0, kClass, nullptr, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    if (!owner) return 1;
    ++g_windows;
  }
  HWND main_window = CreateWindowExW(0, kClass, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                     CW_USEDEFAULT, CW_USEDEFAULT, owner, nullptr, nullptr, nullptr);
  if (!main_window) return 1;
  ++g_windows;
  if (!background) ShowWindow(main_window, SW_SHOWNORMAL);

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  record("exit");
  return 0;
}
