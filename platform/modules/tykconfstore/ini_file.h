// Private ini files of the program (a syncer's state file, say), outside the stores, read
// and edited as Windows does (kq/machine/profile_text.h). A read takes the file as it is
// now; a write rewrites it whole through replace_file, keeping its other lines and its
// encoding (UTF-16LE or UTF-8 with a byte-order mark; plain UTF-8 otherwise).
// Writers of one process take turns; any thread.
#pragma once
#include <cstdint>
#include <string>

namespace tyk::confstore::ini {

// The value of the key; ERROR_FILE_NOT_FOUND when the file, section or key is missing.
int32_t get(const std::string& host_path, const std::wstring& section, const std::wstring& key, std::wstring& out);
// Sets the key (adding the section at the end when it is missing), creating the file and
// its folders when needed.
int32_t set(const std::string& host_path, const std::wstring& section, const std::wstring& key,
            const std::wstring& value);

// The leading decimal number of a text: blanks, an optional sign, digits; 0 when there
// are none; the nearest 64-bit limit when the digits go beyond it.
int64_t leading_number(const std::wstring& text);

}  // namespace tyk::confstore::ini
