// Command lines: CommandLineToArgvW's split.
#include <cstring>

#include "process.h"

namespace kq::win32 {

std::vector<std::wstring> split_command_line(std::wstring_view s) {
  std::vector<std::wstring> args;
  size_t i = 0, n = s.size();
  if (n == 0) return args;
  auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  // The program: up to the next quote when it starts with one, else up to a blank; no
  // escapes. What follows a closing quote starts the next argument.
  std::wstring first;
  if (s[0] == L'"') {
    size_t close = s.find(L'"', 1);
    first = s.substr(1, close == std::wstring_view::npos ? n - 1 : close - 1);
    i = close == std::wstring_view::npos ? n : close + 1;
  } else {
    while (i < n && !blank(s[i])) ++i;
    first = s.substr(0, i);
  }
  args.push_back(std::move(first));
  while (i < n && blank(s[i])) ++i;

  // The others. quotes counts the quotes of the current run: odd inside a quoted part.
  while (i < n) {
    std::wstring arg;
    int quotes = 0;
    while (i < n && !(blank(s[i]) && quotes == 0)) {
      if (s[i] == L'\\') {
        size_t b = 0;
        while (i < n && s[i] == L'\\') ++b, ++i;
        if (i < n && s[i] == L'"') {
          // 2n backslashes: n, and the quote acts; 2n+1: n and a literal quote.
          arg.append(b / 2, L'\\');
          if (b % 2) {
            arg += L'"';
            ++i;
          }
        } else {
          arg.append(b, L'\\');
        }
        continue;
      }
      if (s[i] == L'"') {
        ++quotes;
        ++i;
        // A run of quotes: each third one is a literal quote and ends the quoted part.
        while (i < n && s[i] == L'"') {
          if (++quotes == 3) {
            arg += L'"';
            quotes = 0;
          }
          ++i;
        }
        if (quotes == 2) quotes = 0;
        continue;
      }
      arg += s[i++];
    }
    args.push_back(std::move(arg));
    while (i < n && blank(s[i])) ++i;
  }
  return args;
}

}  // namespace kq::win32

using namespace kq::win32;

extern "C" {

LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR line, int* count) {
  if (!count) return fail(ERROR_INVALID_PARAMETER, static_cast<LPWSTR*>(nullptr));
  std::vector<std::wstring> args;
  if (!line || !*line) args.push_back(image_path());
  else args = split_command_line(line);
  // One block: the pointer array (null-terminated), then the strings.
  size_t chars = 0;
  for (auto& a : args) chars += a.size() + 1;
  size_t head = (args.size() + 1) * sizeof(LPWSTR);
  auto* block = static_cast<char*>(LocalAlloc(LMEM_FIXED, head + chars * sizeof(WCHAR)));
  if (!block) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<LPWSTR*>(nullptr));
  auto** argv = reinterpret_cast<LPWSTR*>(block);
  auto* text = reinterpret_cast<WCHAR*>(block + head);
  for (size_t k = 0; k < args.size(); ++k) {
    argv[k] = text;
    std::memcpy(text, args[k].c_str(), (args[k].size() + 1) * sizeof(WCHAR));
    text += args[k].size() + 1;
  }
  argv[args.size()] = nullptr;
  *count = static_cast<int>(args.size());
  return argv;
}

}  // extern "C"
