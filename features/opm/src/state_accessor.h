// The messaging engine's per-message state: values keyed by message id and a numeric
// data id (and common values keyed by id alone), kept in memory and stored in one INI
// file, "<name>msg_state.ini" in the messaging base folder (UTF-16LE, one section
// "msg-<id>" per message, "commons" for the rest; a value is its text or, encoded,
// "_b64_" and the Base64 of its UTF-8 bytes). Every operation takes the store's mutex;
// any thread. Nothing is written unless save() is called and something changed.
#pragma once
#include <windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "log/log.h"
#include "utils/ini_file_wrapper.h"

namespace tyk::opm {

// Makes sure of <data folder>\opm: a missing data folder is created with default
// security, a missing "opm" folder with LocalSystem and the Administrators only. An
// existing folder keeps its security. ERROR_SUCCESS and the folder's path, or the error
// code of the first step that failed.
DWORD create_opm_base_folder(std::wstring& folder);

class state_accessor_intf {
 public:
  // Drops the values of every message not in the set.
  virtual void retain_messages(const std::set<std::wstring>& message_ids) = 0;
  // Writes the file when something changed since the last successful save.
  virtual void save() = 0;
  // Reads the file into memory once (merging, replacing equal keys); a load that found
  // no file or failed is tried again by the next.
  virtual void load() = 0;
  virtual std::set<std::wstring> get_message_ids() = 0;
  virtual bool get_value(const std::wstring& message_id, const unsigned& data_id, std::wstring& value) = 0;
  virtual void set_value(const std::wstring& message_id, const unsigned& data_id, const std::wstring& value,
                         bool encode) = 0;
  virtual bool has_common_value(const unsigned& id) = 0;
  virtual bool has_value(const std::wstring& message_id, const unsigned& data_id) = 0;
  virtual void remove_value(const std::wstring& message_id, const unsigned& data_id) = 0;
  virtual bool get_common_value(unsigned id, std::wstring& value) = 0;
  virtual void set_common_value(unsigned id, const std::wstring& value, bool encode) = 0;
  virtual void remove_common_value(const unsigned& id) = 0;

 protected:
  // Destroyed through the shared owner the factory hands out; it does not save.
  ~state_accessor_intf() = default;
};

class state_accessor final : public state_accessor_intf,
                             public tyk::log::logging_base,
                             public tyk::ini::CIniFileWrapper::Factory {
 public:
  struct factory {
    // `name` is the product's short id, the file name's prefix.
    virtual std::shared_ptr<state_accessor_intf> create(const std::wstring& name,
                                                        std::shared_ptr<tyk::log::ILogger> logger);
  };

  state_accessor(const std::wstring& name, std::shared_ptr<tyk::log::ILogger> logger);

  void retain_messages(const std::set<std::wstring>& message_ids) override;
  void save() override;
  void load() override;
  std::set<std::wstring> get_message_ids() override;
  bool get_value(const std::wstring& message_id, const unsigned& data_id, std::wstring& value) override;
  void set_value(const std::wstring& message_id, const unsigned& data_id, const std::wstring& value,
                 bool encode) override;
  bool has_common_value(const unsigned& id) override;
  bool has_value(const std::wstring& message_id, const unsigned& data_id) override;
  void remove_value(const std::wstring& message_id, const unsigned& data_id) override;
  bool get_common_value(unsigned id, std::wstring& value) override;
  void set_common_value(unsigned id, const std::wstring& value, bool encode) override;
  void remove_common_value(const unsigned& id) override;

 private:
  struct stored_value {
    std::wstring text;
    bool encode = false;
  };
  using message_key = std::pair<std::wstring, unsigned>;

  // The sections of `document` below `section` (a dotted path), read into `messages` and
  // `commons`: message ids with dots are nested sections of the document.
  void read_sections(tyk::ini::IIniFileWrapper& document, const std::wstring& section,
                     std::map<message_key, stored_value>& messages, std::map<unsigned, stored_value>& commons);
  // The keys of one section as values; keys without a leading number are skipped.
  template <class Store>
  void read_keys(tyk::ini::IIniFileWrapper& document, const std::wstring& section, Store store);

  std::mutex mutex_;
  std::map<message_key, stored_value> messages_;
  std::map<unsigned, stored_value> commons_;
  std::wstring path_;  // empty when the base folder could not be made
  bool loaded_ = false;
  bool changed_ = false;
  const std::wstring name_;
};

}  // namespace tyk::opm
