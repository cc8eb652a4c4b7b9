/*
 * Reads and edits private ini files line by line through the machine's profile helpers, keeping
 * each file's encoding. load decodes the bytes, going by their byte-order mark, into lines. set
 * edits those lines, and render encodes them back the same way before replace_file puts them in
 * place. writers() serializes that load, edit and replace sequence within the process.
 */
#include "ini_file.h"

#include <windows.h>

#include <filesystem>
#include <limits>
#include <mutex>
#include <vector>

#include "file_store.h"
#include "kq/machine/profile_text.h"
#include "kq/machine/text.h"

namespace tyk::confstore::ini {

namespace {

enum class encoding { utf8, utf8_bom, utf16le };

struct lines_of_file {
  encoding kind = encoding::utf8;
  std::vector<std::wstring> lines;
};

std::mutex& writers() {
  static std::mutex* lock = new std::mutex;  // lives to the process's end
  return *lock;
}

int32_t load(const std::string& host_path, lines_of_file& out) {
  std::string bytes;
  if (int32_t status = read_file(host_path, bytes)) return status;
  std::wstring text;
  // The mark is dropped from the text and remembered in kind, so render writes it back.
  if (bytes.size() >= 2 && bytes.compare(0, 2, "\xFF\xFE") == 0) {
    out.kind = encoding::utf16le;
    text = kq::text::from_utf16le(bytes.data() + 2, bytes.size() - 2);
  } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    out.kind = encoding::utf8_bom;
    text = kq::text::from_utf8(std::string_view(bytes).substr(3));
  } else {
    text = kq::text::from_utf8(bytes);
  }
  out.lines = kq::profile::split_lines(text);
  return 0;
}

std::string render(const lines_of_file& file) {
  const std::wstring text = kq::profile::join_lines(file.lines);
  switch (file.kind) {
    case encoding::utf16le:
      return "\xFF\xFE" + kq::text::to_utf16le(text);
    case encoding::utf8_bom:
      return "\xEF\xBB\xBF" + kq::text::to_utf8(text);
    default:
      return kq::text::to_utf8(text);
  }
}

}  // namespace

int32_t get(const std::string& host_path, const std::wstring& section, const std::wstring& key, std::wstring& out) {
  if (host_path.empty()) return ERROR_PATH_NOT_FOUND;
  lines_of_file file;
  if (int32_t status = load(host_path, file)) return status;
  return kq::profile::find_value(file.lines, section, key, out) ? 0 : ERROR_FILE_NOT_FOUND;
}

int32_t set(const std::string& host_path, const std::wstring& section, const std::wstring& key,
            const std::wstring& value) {
  if (host_path.empty()) return ERROR_PATH_NOT_FOUND;
  // Characters that would end the line or the section header, or split the key from the value, are
  // refused. This way the written line reads back as the same section, key and value.
  if (section.empty() || key.empty() || key.find_first_of(L"=[\r\n") != std::wstring::npos ||
      section.find_first_of(L"]\r\n") != std::wstring::npos || value.find_first_of(L"\r\n") != std::wstring::npos)
    return ERROR_INVALID_PARAMETER;
  std::lock_guard hold(writers());
  lines_of_file file;
  int32_t status = load(host_path, file);
  // A missing file starts with no lines in plain UTF-8, and replace_file creates it.
  if (status == ERROR_FILE_NOT_FOUND) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(host_path).parent_path(), ignored);
  } else if (status) {
    return status;
  }
  kq::profile::set_value(file.lines, section, key, value.c_str());
  return replace_file(host_path, render(file));
}

int64_t leading_number(const std::wstring& text) {
  size_t i = text.find_first_not_of(L" \t");
  if (i == std::wstring::npos) return 0;
  bool negative = false;
  // At most one sign is read; anything after the digits is ignored.
  if (text[i] == L'+' || text[i] == L'-') negative = text[i++] == L'-';
  // Accumulated as a negative number, whose range reaches the lowest limit.
  int64_t value = 0;
  constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    int digit = text[i] - L'0';
    // Division truncates toward zero. Example: with value at -922337203685477580, digit 8 gives a
    // bound of -922337203685477580, which passes, and value reaches the lowest limit. Digit 9
    // gives -922337203685477579, which is above value, so the result saturates.
    if (value < (lowest + digit) / 10) return negative ? lowest : std::numeric_limits<int64_t>::max();
    value = value * 10 - digit;
  }
  if (negative) return value;
  // Without a minus, the lowest limit has no positive counterpart, so "9223372036854775808"
  // answers the highest limit.
  return value == lowest ? std::numeric_limits<int64_t>::max() : -value;
}

}  // namespace tyk::confstore::ini
