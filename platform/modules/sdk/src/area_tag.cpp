#include "tyk/log/area_tag.h"

#include <windows.h>

#include <string>

namespace tyk::log {

area_tag::area_tag(const wchar_t* name, size_t length) : text_{} {
  if (!name || !length) return;
  int count = static_cast<int>(length);
  int bytes = WideCharToMultiByte(CP_UTF8, 0, name, count, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return;
  std::string utf8(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, name, count, utf8.data(), bytes, nullptr, nullptr);
  utf8.copy(text_, capacity);
}

}  // namespace tyk::log
