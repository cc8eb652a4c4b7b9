// Ini documents: nested sections with case-insensitive names, a loader and a saver that
// share the file with other processes through file locks, and one-shot helpers.
//
// File format: a byte order mark (UTF-8 EF BB BF, UTF-16BE FE FF, UTF-16LE FF FE), then
// for every top-level section in name order "\r\n[name]\r\n", its keys as
// "key=value\r\n" in name order, then its children, each headed by its dotted path.
// Sharing: readers hold a shared lock over the whole file, writers an exclusive one; a
// writer builds the new content completely, writes it to a temporary file in the same
// folder and puts it in place while it holds the lock, so the file on disk is always
// either the old or the new content. A reader that waited on a file that was replaced
// meanwhile reads the new one.
//
// Nothing here throws for a file or format problem: results are a bool (or a default
// value) and the Win32 code in the thread's last error. One thread at a time per
// document; the one-shot helpers use their own documents and suit any thread.
#pragma once
#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tyk::ini {

// Name order of sections and keys: nocase::compare in the classic locale. Transparent,
// so that names are looked up without building strings.
struct nocase_less {
  using is_transparent = void;
  bool operator()(std::wstring_view left, std::wstring_view right) const;
};

struct ini_section {
  // The spelling that was inserted first is kept.
  std::map<std::wstring, ini_section, nocase_less> sections;
  std::map<std::wstring, std::wstring, nocase_less> keys;
};

class IniFile {
 public:
  static constexpr int encoding_utf8 = 1;
  static constexpr int encoding_utf16be = 2;
  static constexpr int encoding_utf16le = 3;

  // Replaces content and encoding with the file's, under a shared lock. Retries for five
  // seconds (50 x 100 ms) while the file is held without sharing (then
  // ERROR_SHARING_VIOLATION); waits while a writer holds its lock. On failure the
  // document keeps its content.
  bool load(const std::wstring& path);
  // Writes the whole document over the file in `encoding` (0: the document's own; others
  // than 0 to 3 fail with ERROR_INVALID_PARAMETER before the file is touched). `security`
  // applies to a file that is created. Same retries as load.
  bool save(const std::wstring& path, int encoding = 0, SECURITY_ATTRIBUTES* security = nullptr) const;

  // Reads, decodes and parses the whole file from its current position. A file of 4 GiB
  // or more fails with ERROR_FILE_TOO_LARGE, exhausted memory with ERROR_NOT_ENOUGH_MEMORY.
  bool read_stream(HANDLE file);
  // Decodes and parses file bytes: the encoding is what the mark shows (UTF-8 without one).
  bool parse_bytes(const std::vector<BYTE>& bytes);
  // Parses text lines into the document (sections and keys add to what is there).
  void parse_lines(const std::wstring& text);
  // Renders the document in the file format; `out` is emptied on failure.
  bool write_stream(std::vector<BYTE>& out, int encoding) const;

  // The section at a dotted path ("a.b" is child b of top-level section a), created with
  // every missing level. An empty piece names a section with an empty name.
  ini_section& get_section(const std::wstring& path);
  // The section at a dotted path, or a shared empty section when any level is missing.
  const ini_section& find_section(const std::wstring& path) const;
  ini_section& root() { return root_; }
  const ini_section& root() const { return root_; }
  int encoding() const { return encoding_; }

  // Reading a key: the default with ERROR_PATH_NOT_FOUND for a missing key; numbers are
  // decimal (blanks and a sign first, the digits up to the first other character), a
  // text without one or out of range gives the default with ERROR_INVALID_DATATYPE.
  static std::wstring get_string(const ini_section& section, const std::wstring& key,
                                 const std::wstring& default_value);
  static int get_int(const ini_section& section, const std::wstring& key, int default_value);
  static int64_t get_int64(const ini_section& section, const std::wstring& key, int64_t default_value);
  static std::vector<std::wstring> get_section_names(const ini_section& section);
  static std::vector<std::wstring> get_key_names(const ini_section& section);
  static void set_string(ini_section& section, const std::wstring& key, const std::wstring& value);
  static void set_int64(ini_section& section, const std::wstring& key, int64_t value);

 private:
  ini_section& section_at(std::wstring_view path);

  ini_section root_;
  int encoding_ = encoding_utf16le;
};

}  // namespace tyk::ini

// One-shot helpers on a file path, a dotted section path and a key. The getters load the
// file (with load's retries) and answer the default, with the load's error in the last
// error, when it cannot be read.
int ini_GetInt(const std::wstring& path, const std::wstring& section, const std::wstring& key, int default_value);
// 0 when the file, the section or the key is missing or the text is no number.
int64_t ini_GetInt64(const std::wstring& path, const std::wstring& section, const std::wstring& key);
std::wstring ini_GetString(const std::wstring& path, const std::wstring& section, const std::wstring& key,
                           const std::wstring& default_value);
// Sets one key to the decimal text of `value` under the exclusive lock, keeping the rest
// of the file and its encoding; a missing file is created as UTF-8. One attempt: a file
// held without sharing fails at once with ERROR_SHARING_VIOLATION (callers retry).
bool ini_SetInt(const std::wstring& path, const std::wstring& section, const std::wstring& key, int64_t value);
