/*
 * Converts a store's file bytes to its property map and back, and single values to and from their
 * JSON text, using JsonCpp. parse_store walks trees, sections and keys, turns each leaf into a
 * typed value with to_value and checks its name with is_property_name; the first bad entry fails
 * the whole file. to_json is the inverse of to_value, except that a boolean comes back as 0 or 1.
 */
#include "store_format.h"

#include <json/json.h>

#include <memory>
#include <sstream>

#include "kq/machine/text.h"

namespace tyk::confstore {

namespace {

constexpr char kQwordMember[] = "qword";

std::unique_ptr<Json::CharReader> make_reader() {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  // Text after the root value, or a member named twice in one object, makes the parse fail.
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = true;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

bool parse_json(std::string_view text, Json::Value& out, std::string* error) {
  std::string errors;
  if (make_reader()->parse(text.data(), text.data() + text.size(), &out, &errors)) return true;
  if (error) *error = errors;
  return false;
}

std::string render_json(const Json::Value& v, const char* indentation) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = indentation;
  builder["emitUTF8"] = true;
  return Json::writeString(builder, v);
}

std::wstring wide(const std::string& utf8) { return kq::text::from_utf8(utf8); }
std::string utf8(const std::wstring& text) { return kq::text::to_utf8(text); }

bool to_value(const Json::Value& json, value& out) {
  if (json.isBool()) {
    // A boolean is kept as a dword, so true in a file is rewritten as 1.
    out = static_cast<uint32_t>(json.asBool() ? 1 : 0);
    return true;
  }
  if (json.isIntegral()) {
    // So 4294967296 or -1 makes the file invalid; a value above 32 bits must be written as
    // {"qword": n}.
    if (!json.isUInt()) return false;  // negative, or beyond 32 bits: a 64-bit value says so
    out = static_cast<uint32_t>(json.asUInt());
    return true;
  }
  if (json.isString()) {
    out = wide(json.asString());
    return true;
  }
  if (json.isArray()) {
    std::vector<std::wstring> list;
    for (const auto& item : json) {
      // One non-string item fails the whole list; an empty array is an empty list.
      if (!item.isString()) return false;
      list.push_back(wide(item.asString()));
    }
    out = std::move(list);
    return true;
  }
  // Only an object whose single member is "qword" is a 64-bit value, so {"qword": 5} stays 64-bit
  // across a rewrite.
  if (json.isObject() && json.size() == 1 && json.isMember(kQwordMember)) {
    const Json::Value& number = json[kQwordMember];
    if (!number.isIntegral() || !number.isUInt64()) return false;
    out = static_cast<uint64_t>(number.asUInt64());
    return true;
  }
  return false;
}

Json::Value to_json(const value& v) {
  switch (v.index()) {
    case 0:
      return Json::Value(std::get<uint32_t>(v));
    case 1: {
      Json::Value object(Json::objectValue);
      object[kQwordMember] = Json::Value(static_cast<Json::UInt64>(std::get<uint64_t>(v)));
      return object;
    }
    case 2:
      return Json::Value(utf8(std::get<std::wstring>(v)));
    // Index 3, the text list, is the only alternative left.
    default: {
      Json::Value list(Json::arrayValue);
      for (const auto& item : std::get<std::vector<std::wstring>>(v)) list.append(utf8(item));
      return list;
    }
  }
}

}  // namespace

bool parse_store(std::string_view bytes, property_map& out, std::string* error) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  // A file of only spaces, tabs and line breaks, or of no bytes at all, is an empty store and
  // clears out.
  if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    out.clear();
    return true;
  }
  Json::Value root;
  if (!parse_json(bytes, root, error)) return false;
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    return false;
  };
  if (!root.isObject()) return fail("the store is no object of trees");
  property_map parsed;
  for (const auto& tree : root.getMemberNames()) {
    const Json::Value& sections = root[tree];
    if (!sections.isObject()) return fail("tree '" + tree + "' is no object of sections");
    for (const auto& section : sections.getMemberNames()) {
      const Json::Value& keys = sections[section];
      if (!keys.isObject()) return fail("section '" + tree + "/" + section + "' is no object of keys");
      for (const auto& key : keys.getMemberNames()) {
        property_name name{wide(tree), wide(section), wide(key)};
        value v;
        // One bad name or value, such as a key "*" or a fraction, rejects the whole file instead
        // of being skipped.
        if (!is_property_name(name) || !to_value(keys[key], v))
          return fail("property '" + tree + "/" + section + "/" + key + "' is no valid property");
        parsed.emplace(std::move(name), std::move(v));
      }
    }
  }
  // The caller's map is replaced only after every property has passed.
  out = std::move(parsed);
  return true;
}

std::string render_store(const property_map& properties) {
  Json::Value root(Json::objectValue);
  // operator[] creates the tree and section objects on first use.
  for (const auto& [name, v] : properties) root[utf8(name.tree)][utf8(name.section)][utf8(name.key)] = to_json(v);
  return render_json(root, "  ") + "\n";
}

std::string render_value(const value& v) { return render_json(to_json(v), ""); }

bool parse_value(std::string_view text, value& out) {
  Json::Value json;
  return parse_json(text, json, nullptr) && to_value(json, out);
}

}  // namespace tyk::confstore
