/*
 * Keeps per-message and common state values in memory and persists them to an INI file,
 * <name>msg_state.ini, in an opm folder under the product's data folder. messages_ is keyed by
 * message id and data id, commons_ by data id alone. Every accessor takes mutex_, and each change
 * sets changed_ so that save writes only when something changed. load merges the file over memory
 * until one load succeeds. save writes each message as a msg-<id> section and the shared values as
 * a commons section, Base64-encoding the values flagged for it.
 */
#include "state_accessor.h"

#include <sddl.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "exceptions/exceptions.h"
#include "ormela/product_env.h"
#include "utils/base64.h"
#include "utils/files.h"
#include "utils/string_conv.h"

namespace tyk::opm {

namespace {

// LocalSystem and the Administrators full access, inherited; the Users an entry without
// rights.
constexpr wchar_t kStateSecurity[] = L"D:P(A;CIOI;FA;;;SY)(A;CIOI;FA;;;BA)(A;;;;;BU)";
// A flagged value is written as this prefix followed by the Base64 of its narrow text. read_keys
// strips the prefix, decodes the rest and sets encode back to true.
constexpr wchar_t kEncodedPrefix[] = L"_b64_";
constexpr wchar_t kCommons[] = L"commons";
constexpr wchar_t kMessagePrefix[] = L"msg-";
// The length of kMessagePrefix without its terminating zero.
constexpr size_t kMessagePrefixLength = 4;

// False both when the path is missing and when it names a file.
bool is_directory(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Substitutes fallback when a failed call left no last error, so a failure is never reported as 0.
DWORD last_error_or(DWORD fallback) {
  DWORD error = GetLastError();
  return error ? error : fallback;
}

// The state file's descriptor for as long as the object lives; null when it could not
// be made.
class state_security {
 public:
  // If the conversion fails, descriptor_ stays null and attributes() returns null; callers either
  // treat that as an error or pass it on.
  state_security() {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kStateSecurity, SDDL_REVISION_1, &descriptor_, nullptr))
      descriptor_ = nullptr;
    attributes_ = {sizeof(attributes_), descriptor_, FALSE};
  }
  ~state_security() { LocalFree(descriptor_); }
  // Copying is deleted because attributes_ points at descriptor_, which only one object may free.
  state_security(const state_security&) = delete;
  state_security& operator=(const state_security&) = delete;
  SECURITY_ATTRIBUTES* attributes() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// Example: with encode set, ASCII "hi" becomes "_b64_aGk="; without it the text is returned
// unchanged.
std::wstring file_text(const std::wstring& text, bool encode) {
  if (!encode) return text;
  std::string bytes = to_narrow(text);
  const auto* first = reinterpret_cast<const uint8_t*>(bytes.data());
  return kEncodedPrefix + to_wide(tyk::base64::encode(first, first + bytes.size()));
}

}  // namespace

// Returns a Windows error code instead of throwing and sets folder only on success. The restricted
// descriptor is applied only when this call creates the opm folder, so an existing folder keeps
// its own security.
DWORD create_opm_base_folder(std::wstring& folder) {
  std::wstring data;
  try {
    data = tyk::product_env::get_data_folder(tyk::product_env::get_product_environment().product_id);
  } catch (const tyk::exceptions::detail::base& e) {
    // An exception without a code becomes ERROR_PATH_NOT_FOUND, so the caller still gets an error
    // code.
    return e.code() != tyk::exceptions::no_code ? e.code() : ERROR_PATH_NOT_FOUND;
  }
  if (!is_directory(data) && !tyk::files::create_directory_chain(data)) return last_error_or(ERROR_CANNOT_MAKE);
  std::wstring opm = tyk::files::path_combine(data, L"opm");
  if (!is_directory(opm)) {
    state_security security;
    if (!security.attributes()) return last_error_or(ERROR_INVALID_SECURITY_DESCR);
    if (!tyk::files::create_directory_chain(opm, security.attributes())) return last_error_or(ERROR_CANNOT_MAKE);
  }
  folder = opm;
  return ERROR_SUCCESS;
}

std::shared_ptr<state_accessor_intf> state_accessor::factory::create(const std::wstring& name,
                                                                     std::shared_ptr<tyk::log::ILogger> logger) {
  return std::make_shared<state_accessor>(name, std::move(logger));
}

state_accessor::state_accessor(const std::wstring& name, std::shared_ptr<tyk::log::ILogger> logger)
    : logging_base(std::move(logger), "state"), name_(name) {
  std::wstring folder;
  // On failure path_ stays empty, but values can still be set and read in memory.
  if (DWORD error = create_opm_base_folder(folder))
    this->logger()->log(7, &tag(), "Create OPM base folder failed '%d'.", static_cast<int>(error));
  else
    path_ = tyk::files::path_combine(folder, name_ + L"msg_state.ini");
}

// Drops every entry, across all data ids, whose message id is not in message_ids. Common values
// are untouched.
void state_accessor::retain_messages(const std::set<std::wstring>& message_ids) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto it = messages_.begin(); it != messages_.end();) {
    if (message_ids.count(it->first.first)) {
      ++it;
    } else {
      it = messages_.erase(it);
      changed_ = true;
    }
  }
}

void state_accessor::save() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Nothing is written if no value changed since construction or since the last successful save. A
  // failed save leaves changed_ set, so the next call tries again.
  if (!changed_) return;
  // A fresh document is built from the maps each time, so it holds exactly the current in-memory
  // state.
  auto document = Create();
  // The document knows sections without regard to case: of message ids that differ only
  // in case the first keeps the section; the others would merge into it on reload.
  std::map<std::wstring, std::wstring, tyk::ini::nocase_less> section_owners;
  const std::wstring* skipped = nullptr;
  for (const auto& [key, value] : messages_) {
    const std::wstring& id = key.first;
    std::wstring section = kMessagePrefix + id;
    // emplace keeps the first id seen for each case-insensitive section. messages_ is ordered by
    // exact id, so "A" comes before "a" and "a" is the one skipped.
    const std::wstring& owner = section_owners.emplace(section, id).first->second;
    if (owner != id) {
      // skipped remembers the last skipped id. Entries of one id are adjacent in the map, so an id
      // with several data ids is logged once.
      if (!skipped || *skipped != id)
        logger()->log_w(5, &tag(), L"Message id '%s' differs from '%s' only in case, its values are not saved.",
                        tyk::log::quoted_head(id).c_str(), owner.c_str());
      skipped = &id;
      continue;
    }
    document->SetString(section, std::to_wstring(key.second), file_text(value.text, value.encode));
  }
  for (const auto& [id, value] : commons_)
    document->SetString(kCommons, std::to_wstring(id), file_text(value.text, value.encode));
  // The file is saved with the same descriptor used for the folder; if that descriptor failed,
  // null is passed.
  state_security security;
  if (!document->Save(path_, 0, security.attributes())) {
    logger()->log(7, &tag(), "Save data to state accessor failed with error %d.", static_cast<int>(GetLastError()));
    return;
  }
  changed_ = false;
  logger()->log(0, &tag(), "Save data to state accessor succeeded.");
}

// The file is read outside the lock so other accessors are not blocked. The result is then merged
// over memory: file values win for the same key and memory-only values stay. loaded_ is set only
// on success, so a missing file is looked for again on the next call.
void state_accessor::load() {
  std::wstring path;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (loaded_) return;
    path = path_;
  }
  auto document = Create();
  if (!document->Load(path)) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND)
      logger()->log(0, &tag(), "Load data from state accessor - no records.");
    else
      logger()->log(7, &tag(), "Load data from state accessor failed with error %d.", static_cast<int>(error));
    return;
  }
  std::map<message_key, stored_value> messages;
  std::map<unsigned, stored_value> commons;
  read_sections(*document, L"", messages, commons);
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto& [key, value] : messages) messages_[key] = std::move(value);
  for (auto& [id, value] : commons) commons_[id] = std::move(value);
  loaded_ = true;
  logger()->log(0, &tag(), "Load data from state accessor.");
}

// Walks sections recursively because the document splits a section name at dots into nested
// sections. The message id "a.b" comes back as "msg-a" with the child "b", and is rebuilt here as
// "msg-a.b".
void state_accessor::read_sections(tyk::ini::IIniFileWrapper& document, const std::wstring& parent,
                                   std::map<message_key, stored_value>& messages,
                                   std::map<unsigned, stored_value>& commons) {
  for (const std::wstring& name : parent.empty() ? document.GetSectionNames() : document.GetSubSectionNames(parent)) {
    std::wstring section = parent.empty() ? name : parent + L"." + name;
    std::vector<std::wstring> children = document.GetSubSectionNames(section);
    // A section that only holds nested ones is a piece of a dotted message id.
    bool piece_only = document.GetKeyNames(section).empty() && !children.empty();
    if (section == kCommons) {
      read_keys(document, section, [&](unsigned id, stored_value value) { commons[id] = std::move(value); });
    } else if (section.find(kMessagePrefix) != std::wstring::npos) {
      // A section named exactly "msg-" has no id. It is reported only when it has keys of its own,
      // because as a piece of a dotted id its children carry the data.
      if (section.size() > kMessagePrefixLength) {
        std::wstring id = section.substr(kMessagePrefixLength);
        read_keys(document, section, [&](unsigned data_id, stored_value value) {
          messages[{id, data_id}] = std::move(value);
        });
      } else if (!piece_only) {
        logger()->log_w(7, &tag(), L"The message id is not defined correctly in section '%s'.", section.c_str());
      }
    } else if (!piece_only) {
      logger()->log_w(5, &tag(), L"Unknown section '%s'.", section.c_str());
    }
    // Children are read after the section's own keys, so a section with both contributes both.
    if (!children.empty()) read_sections(document, section, messages, commons);
  }
}

// store receives the parsed data id and the value, which lets one loop fill either the commons map
// or the messages map.
template <class Store>
void state_accessor::read_keys(tyk::ini::IIniFileWrapper& document, const std::wstring& section, Store store) {
  for (const std::wstring& key : document.GetKeyNames(section)) {
    int number = 0;
    try {
      number = std::stoi(key);
    } catch (const std::logic_error&) {  // no leading number, or out of range
      logger()->log_w(7, &tag(), L"Invalid data id '%s' in section '%s', skipped.", tyk::log::quoted_head(key).c_str(),
                      section.c_str());
      continue;
    }
    stored_value value;
    value.text = document.GetString(section, key, L"");
    // std::size counts the terminating zero, hence the minus one: exactly the five prefix
    // characters are compared and then skipped.
    if (value.text.compare(0, std::size(kEncodedPrefix) - 1, kEncodedPrefix) == 0) {
      std::vector<uint8_t> bytes =
          tyk::base64::decode(std::wstring_view(value.text).substr(std::size(kEncodedPrefix) - 1));
      value.text = to_wide(std::string(bytes.begin(), bytes.end()));
      value.encode = true;
    }
    store(static_cast<unsigned>(number), std::move(value));
  }
}

std::set<std::wstring> state_accessor::get_message_ids() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::set<std::wstring> ids;
  // messages_ is ordered by id first, so the end hint is always right, and an id with several data
  // ids is inserted once.
  for (const auto& entry : messages_) ids.insert(ids.end(), entry.first.first);
  return ids;
}

// Returns the stored text only, without its encode flag. value is left unchanged when the key is
// not found.
bool state_accessor::get_value(const std::wstring& message_id, const unsigned& data_id, std::wstring& value) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = messages_.find({message_id, data_id});
  if (it == messages_.end()) return false;
  value = it->second.text;
  return true;
}

void state_accessor::set_value(const std::wstring& message_id, const unsigned& data_id, const std::wstring& value,
                               bool encode) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Overwrites both the text and the flag; changed_ is set even when the new value equals the old
  // one.
  messages_[{message_id, data_id}] = {value, encode};
  changed_ = true;
}

bool state_accessor::has_common_value(const unsigned& id) {
  std::lock_guard<std::mutex> hold(mutex_);
  return commons_.count(id) != 0;
}

bool state_accessor::has_value(const std::wstring& message_id, const unsigned& data_id) {
  std::lock_guard<std::mutex> hold(mutex_);
  return messages_.count({message_id, data_id}) != 0;
}

void state_accessor::remove_value(const std::wstring& message_id, const unsigned& data_id) {
  std::lock_guard<std::mutex> hold(mutex_);
  // changed_ is set only when something was erased, so removing a missing value does not force a
  // save.
  if (messages_.erase({message_id, data_id})) changed_ = true;
}

bool state_accessor::get_common_value(unsigned id, std::wstring& value) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = commons_.find(id);
  if (it == commons_.end()) return false;
  value = it->second.text;
  return true;
}

void state_accessor::set_common_value(unsigned id, const std::wstring& value, bool encode) {
  std::lock_guard<std::mutex> hold(mutex_);
  commons_[id] = {value, encode};
  changed_ = true;
}

void state_accessor::remove_common_value(const unsigned& id) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (commons_.erase(id)) changed_ = true;
}

}  // namespace tyk::opm
