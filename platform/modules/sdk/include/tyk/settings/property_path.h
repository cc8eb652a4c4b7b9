// Settings paths as the program hands them to the settings module: a scheme, "://", a
// tree, then a section and a key separated by "/" ("zecfg://usercfg/General/Language").
// The program builds the path objects (its constructors and parser live in the
// program's framework); the settings module reads their parts and store type.
#pragma once
#include <cstdint>
#include <string>

namespace tyk::settings {

// Store types; the scheme words that name them.
enum store_type : uint32_t {
  store_unknown = 0,
  store_user = 1,      // "zecfg", long form "zentucfg": the user configuration
  store_default = 2,   // "zedef", long form "zentudef": the default configuration
  store_registry = 3,  // "registry"
  store_memory = 5,    // "mem"
  store_resource = 6,  // "rescfg"
};

// An index into the table of predefined stores: 0 zecfg://settings, 1 zedef://servers,
// 2 zedef://config, 3 registry://LocalMachine, 4 registry://CurrentUser.
using PredefinedStore = uint32_t;

}  // namespace tyk::settings

namespace tyk::settings_lite {

// The parsed form of a path text.
struct PathParts {
  std::wstring scheme;
  std::wstring tree;
  std::wstring section;  // may itself hold "/"
  std::wstring key;
  uint32_t flags = 1;    // always 1
};

// The polymorphic base of the path objects.
class PropertyPath {
 public:
  virtual void Normalize() = 0;
  virtual void NormalizeStore() = 0;

 protected:
  PropertyPath() = default;
  PropertyPath(const PropertyPath&) = default;
  PropertyPath& operator=(const PropertyPath&) = default;
  ~PropertyPath() = default;
};

}  // namespace tyk::settings_lite

namespace tyk::settings {

// Built on the stack and handed to the settings module by reference.
class PropertyPath : public settings_lite::PropertyPath {
 public:
  // An index above 4: tyk::exceptions::error (50) "Unknown predefined store".
  PropertyPath(PredefinedStore store, const std::wstring& section, const std::wstring& key);
  // Parses the text; an empty one throws tyk::exceptions::property_error. An unknown
  // scheme is no error: store type 0 and one warning in the log.
  explicit PropertyPath(const std::wstring& path);
  PropertyPath(const PropertyPath&) = default;
  PropertyPath& operator=(const PropertyPath&) = default;

  void Normalize() override;
  void NormalizeStore() override;
  // The store type of a scheme word (exact, case-sensitive); a long word sets the long
  // form. Any other word: 0, with a warning in the log.
  uint32_t SchemeToStoreType(const std::wstring& scheme);

  const settings_lite::PathParts& parts() const { return parts_; }
  uint32_t store() const { return store_type_; }
  bool long_form() const { return long_form_; }

 protected:
  settings_lite::PathParts parts_;
  uint32_t store_type_ = store_unknown;
  bool long_form_ = false;
  std::wstring extra_;  // left empty
};

// A path of the maker's product family: the tree "zentu5" of the user store is the tree
// "settings".
class ZentuPropertyPath : public PropertyPath {
 public:
  // The store's path, then the mapping.
  ZentuPropertyPath(PredefinedStore store, const std::wstring& section, const std::wstring& key);
  // The parsed text, unmapped until Normalize.
  explicit ZentuPropertyPath(const std::wstring& path);
  ZentuPropertyPath(const ZentuPropertyPath&) = default;
  ZentuPropertyPath& operator=(const ZentuPropertyPath&) = default;
  void NormalizeStore() override;
  virtual ~ZentuPropertyPath();
};

}  // namespace tyk::settings
