// The lines of an ini (private profile) file as Windows reads and edits them: sections and
// keys compare without case (the first of a name counts), blanks around names and values
// go, and matching quotes around a value too. Shared by the Win32 profile functions and
// the settings module's private ini files, which differ only in how they store the file.
#pragma once
#include <string>
#include <vector>

namespace kq::profile {

// The text's lines, without their line breaks (CRLF or LF).
std::vector<std::wstring> split_lines(const std::wstring& text);
// Each line followed by CRLF.
std::wstring join_lines(const std::vector<std::wstring>& lines);

std::wstring trimmed(const std::wstring& text);
// The name of a "[name]" line; false for another line.
bool section_of(const std::wstring& line, std::wstring& name);
// Key and value of a "key=value" line; false for another line.
bool entry_of(const std::wstring& line, std::wstring& key, std::wstring& value);
// Lines [first, end) of the first section of that name, first being its header; false when
// there is none.
bool find_section(const std::vector<std::wstring>& lines, const std::wstring& section, size_t& first, size_t& end);
// The value of the key in the section; false when either is missing.
bool find_value(const std::vector<std::wstring>& lines, const std::wstring& section, const std::wstring& key,
                std::wstring& value);
// Sets the key (a missing section is appended after a blank line, a missing key added
// after its section's last line); a null value removes the key. False when nothing
// changed (removing what is not there).
bool set_value(std::vector<std::wstring>& lines, const std::wstring& section, const std::wstring& key,
               const wchar_t* value);

}  // namespace kq::profile
