#include "tyk/sdk/file_log.h"

#include <windows.h>

#include <cstdio>

namespace tyk::sdk {

namespace {

// Creates the folders above `path` that are missing.
void create_parents(const std::wstring& path) {
  size_t end = path.find_last_of(L"\\/");
  if (end == std::wstring::npos || end == 0) return;
  std::wstring folder = path.substr(0, end);
  if (GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) return;
  create_parents(folder);
  CreateDirectoryW(folder.c_str(), nullptr);
}

}  // namespace

void file_log::set_path(const std::wstring& path) {
  std::lock_guard<std::mutex> hold(lock_);
  path_ = path;
  if (!path_.empty()) create_parents(path_);
}

void file_log::write(const std::string& text) {
  std::wstring path;
  {
    std::lock_guard<std::mutex> hold(lock_);
    path = path_;
  }
  if (path.empty()) return;
  SYSTEMTIME now;
  GetLocalTime(&now);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u.%03u [%08lu] ", now.wYear, now.wMonth, now.wDay,
                now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                static_cast<unsigned long>(GetCurrentThreadId() % 100000000));
  std::string line = stamp + source_ + ": " + text + "\r\n";
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

}  // namespace tyk::sdk
