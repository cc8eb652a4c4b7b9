// Version resources of the machine's binaries. A binary carries its resource as text in
// the ELF section ".kq_version" (written by kq_version_resource in cmake/kq.cmake):
//
//   FILEVERSION=1.2.3.4          PRODUCTVERSION=1.2.3.4       FILEFLAGS=0
//   FILEOS=0x40004               FILETYPE=1                   FILESUBTYPE=0
//   TRANSLATION=0409 04B0        <any other Name>=<Value>     (a string of the table)
//
// GetFileVersionInfoW turns it into the VS_VERSIONINFO tree that VerQueryValueW walks.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>
#include <winver.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "internal.h"
#include "kq/machine/text.h"
#include "version_block.h"

namespace text = kq::text;
using namespace kq::win32;

namespace {

constexpr char kSection[] = ".kq_version";
constexpr wchar_t kRootKey[] = L"VS_VERSION_INFO";

}  // namespace

namespace kq::win32 {

bool read_version_section(const std::string& host, std::string* out) {
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : error_from_errno(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto read_at = [fd](void* buf, size_t n, uint64_t off) {
    return ::pread(fd, buf, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
  };
  Elf64_Ehdr eh;
  if (!read_at(&eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr))
    return fail(ERROR_BAD_EXE_FORMAT);
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum ||
      !read_at(sections.data(), sections.size() * sizeof(Elf64_Shdr), eh.e_shoff))
    return fail(ERROR_BAD_EXE_FORMAT);
  const Elf64_Shdr& names = sections[eh.e_shstrndx];
  std::string strtab(names.sh_size, '\0');
  if (!read_at(strtab.data(), strtab.size(), names.sh_offset)) return fail(ERROR_BAD_EXE_FORMAT);
  for (const auto& s : sections) {
    if (s.sh_name >= strtab.size() || std::strcmp(strtab.c_str() + s.sh_name, kSection) != 0) continue;
    if (s.sh_size > (1u << 20)) return fail(ERROR_BAD_FORMAT);
    out->assign(s.sh_size, '\0');
    if (!read_at(out->data(), out->size(), s.sh_offset)) return fail(ERROR_BAD_EXE_FORMAT);
    return true;
  }
  return fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
}

}  // namespace kq::win32

namespace {

// Reads the resource section of the binary at `windows_path`; false with the last error.
bool read_section(LPCWSTR windows_path, std::string* out) {
  if (!windows_path || !*windows_path) return fail(ERROR_INVALID_PARAMETER);
  std::string host = map_path(windows_path);
  if (host.empty()) return fail(ERROR_PATH_NOT_FOUND);
  return read_version_section(host, out);
}

struct Description {
  DWORD file_ms = 0, file_ls = 0, product_ms = 0, product_ls = 0;
  DWORD flags = 0, os = VOS_NT_WINDOWS32, type = VFT_UNKNOWN, subtype = 0;
  std::vector<DWORD> translations;  // language | code page << 16
  std::vector<std::pair<std::wstring, std::wstring>> strings;
};

bool parse_version(const std::string& s, DWORD* ms, DWORD* ls) {
  unsigned v[4] = {0, 0, 0, 0};
  char sep = 0;
  std::istringstream in(s);
  for (int i = 0; i < 4; ++i) {
    if (i && !(in >> sep && (sep == '.' || sep == ','))) return false;
    if (!(in >> v[i]) || v[i] > 0xFFFF) return false;
  }
  *ms = v[0] << 16 | v[1];
  *ls = v[2] << 16 | v[3];
  return true;
}

bool parse_description(const std::string& src, Description* d) {
  std::istringstream in(src);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '\0') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    auto number = [&](DWORD* out) {
      *out = static_cast<DWORD>(std::stoul(value, nullptr, 0));
      return true;
    };
    try {
      if (key == "FILEVERSION") {
        if (!parse_version(value, &d->file_ms, &d->file_ls)) return false;
      } else if (key == "PRODUCTVERSION") {
        if (!parse_version(value, &d->product_ms, &d->product_ls)) return false;
      } else if (key == "FILEFLAGS") {
        number(&d->flags);
      } else if (key == "FILEOS") {
        number(&d->os);
      } else if (key == "FILETYPE") {
        number(&d->type);
      } else if (key == "FILESUBTYPE") {
        number(&d->subtype);
      } else if (key == "TRANSLATION") {
        std::istringstream t(value);
        std::string lang, cp;
        if (!(t >> lang >> cp)) return false;
        d->translations.push_back(static_cast<DWORD>(std::stoul(lang, nullptr, 16) | std::stoul(cp, nullptr, 16) << 16));
      } else {
        d->strings.emplace_back(text::from_utf8(key), text::from_utf8(value));
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  if (d->translations.empty()) d->translations.push_back(0x04B00409);
  return true;
}

// One node of the tree: wLength, wValueLength, wType, a padding WORD, the key, the value
// and the children, each on a 4-byte boundary (WCHAR is 4 bytes here).
class Writer {
 public:
  template <class Children>
  void node(std::wstring_view key, const void* value, size_t value_bytes, WORD value_length, WORD type,
            Children children) {
    size_t start = out_.size();
    out_.append(8, '\0');
    append(key.data(), key.size() * sizeof(WCHAR));
    append(L"", sizeof(WCHAR));
    align();
    append(value, value_bytes);
    align();
    children();
    patch(start, 0, static_cast<WORD>(out_.size() - start));
    patch(start, 2, value_length);
    patch(start, 4, type);
    if (out_.size() - start > 0xFFFF) too_large_ = true;
  }
  void leaf(std::wstring_view key, const void* value, size_t value_bytes, WORD value_length, WORD type) {
    node(key, value, value_bytes, value_length, type, [] {});
  }
  const std::string& bytes() const { return out_; }
  bool too_large() const { return too_large_; }

 private:
  void append(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
  void align() { out_.append((4 - out_.size() % 4) % 4, '\0'); }
  void patch(size_t start, size_t at, WORD v) { std::memcpy(out_.data() + start + at, &v, sizeof v); }
  std::string out_;
  bool too_large_ = false;
};

}  // namespace

namespace kq::win32 {

bool build_version_block(const std::string& section, std::string* block) {
  Description d;
  if (!parse_description(section, &d)) return fail(ERROR_RESOURCE_DATA_NOT_FOUND);
  VS_FIXEDFILEINFO fixed{};
  fixed.dwSignature = VS_FFI_SIGNATURE;
  fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
  fixed.dwFileVersionMS = d.file_ms;
  fixed.dwFileVersionLS = d.file_ls;
  fixed.dwProductVersionMS = d.product_ms;
  fixed.dwProductVersionLS = d.product_ls;
  fixed.dwFileFlagsMask = VS_FFI_FILEFLAGSMASK;
  fixed.dwFileFlags = d.flags;
  fixed.dwFileOS = d.os;
  fixed.dwFileType = d.type;
  fixed.dwFileSubtype = d.subtype;
  Writer w;
  w.node(kRootKey, &fixed, sizeof fixed, sizeof fixed, 0, [&] {
    w.node(L"StringFileInfo", nullptr, 0, 0, 1, [&] {
      for (DWORD t : d.translations) {
        wchar_t table[9];
        swprintf(table, 9, L"%04X%04X", t & 0xFFFF, t >> 16);
        w.node(table, nullptr, 0, 0, 1, [&] {
          for (const auto& [name, value] : d.strings)
            w.leaf(name, value.c_str(), (value.size() + 1) * sizeof(WCHAR), static_cast<WORD>(value.size() + 1), 1);
        });
      }
    });
    w.node(L"VarFileInfo", nullptr, 0, 0, 1, [&] {
      w.leaf(L"Translation", d.translations.data(), d.translations.size() * sizeof(DWORD),
             static_cast<WORD>(d.translations.size() * sizeof(DWORD)), 0);
    });
  });
  if (w.too_large()) return fail(ERROR_RESOURCE_DATA_NOT_FOUND);
  *block = w.bytes();
  return true;
}

}  // namespace kq::win32

namespace {

bool build_block(LPCWSTR path, std::string* block) {
  std::string section;
  return read_section(path, &section) && build_version_block(section, block);
}

// A node inside a block, bounded by its parent.
struct Node {
  const BYTE* base;
  WORD length, value_length, type;
  std::wstring_view key;
  const BYTE* value;
  const BYTE* children;
};

size_t align4(size_t n) { return (n + 3) & ~size_t(3); }

bool read_node(const BYTE* p, size_t room, Node* n) {
  if (room < 8) return false;
  std::memcpy(&n->length, p, 2);
  std::memcpy(&n->value_length, p + 2, 2);
  std::memcpy(&n->type, p + 4, 2);
  if (n->length < 8 || n->length > room) return false;
  const auto* key = reinterpret_cast<const WCHAR*>(p + 8);
  size_t max_chars = (n->length - 8) / sizeof(WCHAR), len = 0;
  while (len < max_chars && key[len]) ++len;
  if (len == max_chars) return false;
  n->base = p;
  n->key = std::wstring_view(key, len);
  size_t value_at = align4(8 + (len + 1) * sizeof(WCHAR));
  size_t value_bytes = n->type == 1 ? n->value_length * sizeof(WCHAR) : n->value_length;
  if (value_at + value_bytes > n->length) return false;
  n->value = p + value_at;
  n->children = p + align4(value_at + value_bytes);
  return true;
}

}  // namespace

extern "C" {

DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR path, LPDWORD handle) {
  if (handle) *handle = 0;
  std::string block;
  if (!build_block(path, &block)) return 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(block.size());
}

BOOL WINAPI GetFileVersionInfoW(LPCWSTR path, DWORD, DWORD size, LPVOID data) {
  if (!data) return fail(ERROR_INVALID_PARAMETER);
  std::string block;
  if (!build_block(path, &block)) return FALSE;
  // A short buffer receives what fits, as Windows copies a truncated block.
  std::memcpy(data, block.data(), std::min<size_t>(size, block.size()));
  if (size < block.size()) return fail(ERROR_INSUFFICIENT_BUFFER);
  return TRUE;
}

BOOL WINAPI VerQueryValueW(LPCVOID block, LPCWSTR sub_block, LPVOID* buffer, PUINT length) {
  if (length) *length = 0;
  if (!block || !sub_block || !buffer) return fail(ERROR_INVALID_PARAMETER);
  Node node;
  const auto* p = static_cast<const BYTE*>(block);
  WORD total;
  std::memcpy(&total, p, 2);
  if (!read_node(p, total, &node) || node.key != kRootKey) return fail(ERROR_RESOURCE_DATA_NOT_FOUND);
  std::wstring_view rest(sub_block);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(L'\\');
    if (start == std::wstring_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find(L'\\');
    std::wstring_view part = rest.substr(0, end);
    rest = end == std::wstring_view::npos ? std::wstring_view() : rest.substr(end);
    const BYTE* child = node.children;
    const BYTE* stop = node.base + node.length;
    bool found = false;
    Node c;
    while (child < stop && read_node(child, static_cast<size_t>(stop - child), &c)) {
      if (text::iequals(c.key, part)) {
        found = true;
        break;
      }
      child += align4(c.length);
    }
    if (!found) return fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
    node = c;
  }
  *buffer = const_cast<BYTE*>(node.value);
  if (length) *length = node.value_length;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // extern "C"
