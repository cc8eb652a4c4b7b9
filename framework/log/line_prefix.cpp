/*
 * Builds the log line prefix from the executable's product version, the source file's name, the
 * line number and a function name cut out of a compiler signature. write_prefixed then writes a
 * formatted line behind that prefix. The version is read once from the version resource and kept
 * in a function-local static. The narrow names are converted to wide text with code page 65001.
 */
#include "log/line_prefix.h"

#include <windows.h>

#include <cstdarg>
#include <cstring>
#include <vector>

#include "utils/string_conv.h"
#include "utils/string_format.h"

namespace tyk::log {

namespace {

std::wstring read_product_version() {
  wchar_t path[MAX_PATH * 4];
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  // A length equal to the buffer size means the path was cut off, so it is treated as a failure.
  if (length == 0 || length >= MAX_PATH * 4) return L"0.0.0.0";
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &handle);
  if (!size) return L"0.0.0.0";
  std::vector<BYTE> block(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_length = 0;
  if (!GetFileVersionInfoW(path, 0, size, block.data()) ||
      !VerQueryValueW(block.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &fixed_length) ||
      fixed_length < sizeof(VS_FIXEDFILEINFO) || fixed->dwSignature != VS_FFI_SIGNATURE)
    return L"0.0.0.0";
  // Each 32-bit half holds two 16-bit parts, high word first: MS 0x00010004 with LS 0x00020076
  // gives 1.4.2.118.
  return std::to_wstring(HIWORD(fixed->dwProductVersionMS)) + L"." + std::to_wstring(LOWORD(fixed->dwProductVersionMS)) +
         L"." + std::to_wstring(HIWORD(fixed->dwProductVersionLS)) + L"." +
         std::to_wstring(LOWORD(fixed->dwProductVersionLS));
}

}  // namespace

const std::wstring& product_version() {
  static const std::wstring version = read_product_version();
  return version;
}

// A path with no separator is returned whole, and a trailing separator gives an empty name.
const char* source_file_name(const char* path) {
  if (!path) return "";
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '\\' || *p == '/') name = p + 1;
  return name;
}

std::string qualified_function_name(const char* signature) {
  if (!signature) return {};
  std::string text(signature);
  // The parameter list: the first "(" outside template arguments that follows a name.
  size_t open = std::string::npos;
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    // A "(" right after a blank is skipped. When no "(" qualifies, open stays npos and substr
    // keeps the whole text.
    if (c == '(' && depth == 0 && i > 0 && text[i - 1] != ' ') {
      open = i;
      break;
    }
  }
  std::string head = text.substr(0, open);
  // The return type ends at the last blank outside template arguments.
  depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    // For "void a::B::c(int) const", head is "void a::B::c", the last blank is at index 4, and the
    // name starts at index 5, giving "a::B::c".
    if (c == ' ' && depth == 0) start = i + 1;
  }
  head = head.substr(start);
  while (!head.empty() && (head.front() == '*' || head.front() == '&')) head.erase(0, 1);
  return head;
}

std::wstring line_prefix(const char* file, int line, const char* function) {
  std::wstring prefix = L"[";
  prefix += product_version();
  prefix += L"] [";
  prefix += to_wide<char>(source_file_name(file), -1, 65001);
  prefix += L"] [";
  prefix += std::to_wstring(line);
  prefix += L"] ";
  prefix += to_wide<char>(qualified_function_name(function).c_str(), -1, 65001);
  prefix += L": ";
  return prefix;
}

void write_prefixed(int level, const area_tag* tag, const char* file, int line, const char* function,
                    const wchar_t* format, ...) {
  std::wstring text;
  va_list arguments;
  va_start(arguments, format);
  // The arguments are formatted first, then the prefix is put in front and the whole line goes to
  // write in a single call.
  wstring_vformat(text, format, arguments);
  va_end(arguments);
  write(level, tag, (line_prefix(file, line, function) + text).c_str());
}

}  // namespace tyk::log
