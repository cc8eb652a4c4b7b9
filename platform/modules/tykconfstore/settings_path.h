// Settings path texts as the store sees them: the store named by the scheme word (short
// or long form), the tree, the section (which may hold "/") and the key, the last segment.
// Names are compared exactly. The canonical text uses the short scheme word.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

namespace tyk::confstore {

// A property of a store: tree, section and key.
struct property_name {
  std::wstring tree;
  std::wstring section;
  std::wstring key;

  friend bool operator<(const property_name& a, const property_name& b) {
    return std::tie(a.tree, a.section, a.key) < std::tie(b.tree, b.section, b.key);
  }
  friend bool operator==(const property_name& a, const property_name& b) = default;
};

struct settings_path {
  uint32_t store = 0;  // tyk::settings::store_type; 0 for an unknown scheme
  property_name name;
};

// The store type of a scheme word, 0 when it names none.
uint32_t store_of_scheme(std::wstring_view scheme);
// The short scheme word of a store type; empty for an unknown one.
std::wstring_view scheme_of_store(uint32_t store);

// Splits a text "<scheme>://<tree>[/<section>/]<key>"; false for a text without "://".
bool parse_path(std::wstring_view text, settings_path& out);
// "<short scheme>://<tree>[/<section>[/<key>]]".
std::wstring canonical_text(uint32_t store, const property_name& name);
// A name that can hold a property: a tree and a key, neither "*", no control characters.
bool is_property_name(const property_name& name);

}  // namespace tyk::confstore
