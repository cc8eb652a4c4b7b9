#include "settings_path.h"

#include "tyk/settings/property_path.h"

namespace tyk::confstore {

namespace {

using namespace tyk::settings;

struct scheme_word {
  std::wstring_view word;
  uint32_t store;
};

// Short words first: they are the canonical ones.
constexpr scheme_word kSchemes[] = {
    {L"zecfg", store_user},      {L"zedef", store_default},   {L"registry", store_registry}, {L"mem", store_memory},
    {L"rescfg", store_resource}, {L"zentucfg", store_user},   {L"zentudef", store_default},
};

bool has_control_characters(std::wstring_view text) {
  for (wchar_t c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

uint32_t store_of_scheme(std::wstring_view scheme) {
  for (const auto& s : kSchemes)
    if (s.word == scheme) return s.store;
  return 0;
}

std::wstring_view scheme_of_store(uint32_t store) {
  // The first match is returned, which is why the short words lead the table.
  for (const auto& s : kSchemes)
    if (s.store == store) return s.word;
  return {};
}

bool parse_path(std::wstring_view text, settings_path& out) {
  out = settings_path{};
  size_t separator = text.find(L"://");
  if (separator == std::wstring_view::npos) return false;
  // An unknown scheme gives store 0, but the parse still succeeds; callers check the store.
  out.store = store_of_scheme(text.substr(0, separator));
  std::wstring_view rest = text.substr(separator + 3);
  size_t tree_end = rest.find(L'/');
  if (tree_end == std::wstring_view::npos) {
    out.name.tree = rest;
    return true;
  }
  out.name.tree = rest.substr(0, tree_end);
  // The section is everything between the first and the last "/", so "usercfg/a/b/Key" gives
  // section "a/b" and key "Key"; a trailing "/" leaves the key empty.
  size_t last = rest.rfind(L'/');
  if (last == tree_end) {
    out.name.section = rest.substr(tree_end + 1);
  } else {
    out.name.section = rest.substr(tree_end + 1, last - tree_end - 1);
    out.name.key = rest.substr(last + 1);
  }
  return true;
}

std::wstring canonical_text(uint32_t store, const property_name& name) {
  std::wstring text(scheme_of_store(store));
  text += L"://";
  text += name.tree;
  // An empty section with a key is written "tree//key", which parse_path reads back the same.
  if (!name.section.empty() || !name.key.empty()) text += L"/" + name.section;
  if (!name.key.empty()) text += L"/" + name.key;
  return text;
}

bool is_property_name(const property_name& name) {
  // "*" is what subscriptions use for "everything below".
  if (name.tree == L"*" || name.key == L"*") return false;
  return !name.tree.empty() && !name.key.empty() && !has_control_characters(name.tree) &&
         !has_control_characters(name.section) && !has_control_characters(name.key);
}

}  // namespace tyk::confstore
