// The file form of a store: UTF-8 JSON, an object of trees, each an object of sections,
// each an object of keys. A value's JSON type is its property type: a whole number of 0 to
// 4294967295 is a 32-bit value (true and false are read as 1 and 0), {"qword": n} a
// 64-bit one, a string a text, an array of strings a text list. Anything else makes the
// file invalid as a whole.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "settings_path.h"

namespace tyk::confstore {

// dword, qword, text, text list (in this index order).
using value = std::variant<uint32_t, uint64_t, std::wstring, std::vector<std::wstring>>;

using property_map = std::map<property_name, value>;

// Parses a file's bytes (an empty file is an empty store); false with the reason in
// `error` when they are no valid store, `out` then untouched.
bool parse_store(std::string_view bytes, property_map& out, std::string* error);
// The file form, indented, members in name order, ending with a line break.
std::string render_store(const property_map& properties);
// One value in the file form ("1", "{\"qword\": 5}", "\"text\"", "[\"a\", \"b\"]").
std::string render_value(const value& v);
// A value from its file form; false when the text is no value.
bool parse_value(std::string_view text, value& out);

}  // namespace tyk::confstore
