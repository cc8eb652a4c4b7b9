// "kqmachine dump <file>": what a minidump holds, as the crash guard's readers need it:
// its type bits, the exception code and the comment stream.
#include <windows.h>
#include <dbghelp.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "commands.h"
#include "kq/machine/paths.h"
#include "kq/machine/text.h"

namespace kqmachine {

namespace {

// Checks offset against the size first, so the subtraction cannot wrap. memcpy then reads
// unaligned offsets without trouble.
template <typename T>
bool read_at(const std::string& bytes, size_t offset, T& value) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof value) return false;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return true;
}

// Control characters of the comment are shown as escapes, so it stays one line.
std::string escaped(const std::u16string& text) {
  std::wstring wide(text.begin(), text.end());
  std::string out;
  // The text is converted to UTF-8 first; only CR and LF are then written as two-character
  // escapes.
  for (char c : kq::text::to_utf8(wide)) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace

int dump_command(const Args& args) {
  if (args.size() != 1) {
    std::fputs("usage: kqmachine dump <file>   a minidump's type, exception code and comment\n", stderr);
    return 2;
  }
  // A Windows path of the machine ("C:\\...") or a host path.
  const bool windows_path = args[0].size() >= 2 && args[0][1] == L':';
  const std::string file = windows_path ? kq::machine::host_path(args[0]) : kq::text::to_utf8(args[0]);
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  ULONG signature = 0, count = 0, directory = 0;
  uint64_t type = 0;
  // A file that fails to open reads as empty, and that is the case reported here.
  if (!in.is_open() && bytes.empty()) {
    std::fprintf(stderr, "ERROR: cannot read %s\n", file.c_str());
    return 1;
  }
  // Offsets follow MINIDUMP_HEADER: signature at 0, stream count at 8, directory RVA at 12, 64-bit
  // flags at 24.
  if (!read_at(bytes, 0, signature) || signature != MINIDUMP_SIGNATURE || !read_at(bytes, 8, count) ||
      !read_at(bytes, 12, directory) || !read_at(bytes, 24, type)) {
    std::fputs("ERROR: not a minidump\n", stderr);
    return 1;
  }
  std::string exception = "none", comment;
  bool has_comment = false;
  for (ULONG i = 0; i < count; ++i) {
    ULONG kind = 0, size = 0, rva = 0;
    // Each directory entry is 12 bytes: stream type, data size, RVA. For example, with the
    // directory at 32, entry 2 starts at 56. Every stream must lie wholly inside the file.
    const size_t at = directory + i * 12;
    if (!read_at(bytes, at, kind) || !read_at(bytes, at + 4, size) || !read_at(bytes, at + 8, rva) ||
        rva > bytes.size() || bytes.size() - rva < size) {
      std::fputs("ERROR: damaged stream directory\n", stderr);
      return 1;
    }
    ULONG code = 0;
    // The exception code sits 8 bytes into the exception stream, after the thread id and its
    // alignment field.
    if (kind == ExceptionStream && read_at(bytes, rva + 8, code)) {
      char text[16];
      std::snprintf(text, sizeof text, "0x%08X", code);
      exception = text;
    } else if (kind == CommentStreamW) {
      // The size is in bytes, so an odd last byte is dropped; the text stops at its first NUL. A
      // later comment stream replaces an earlier one.
      std::u16string text(size / 2, u'\0');
      std::memcpy(text.data(), bytes.data() + rva, text.size() * 2);
      if (auto end = text.find(u'\0'); end != std::u16string::npos) text.resize(end);
      comment = escaped(text);
      has_comment = true;
    }
  }
  std::printf("type 0x%08llX\n", static_cast<unsigned long long>(type));
  std::printf("exception %s\n", exception.c_str());
  std::printf("comment %s\n", has_comment ? comment.c_str() : "none");
  return 0;
}

}  // namespace kqmachine
