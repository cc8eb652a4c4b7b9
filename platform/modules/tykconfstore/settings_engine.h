// The stores of the settings module behind settings-path texts: the user configuration
// ("zecfg", file "settings.json" in the user folder), the default configuration ("zedef",
// file "config.def" in the default folder; also the definitions file that
// load_definitions reads) and the registry ("registry"). Every successful write of a
// configuration store appends a "settings.value" row to the machine's change log (path:
// the text as the writer gave it, detail: the writer's process id), so every process's
// subscriptions hear of it; registry writes are logged by the registry itself.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "file_store.h"
#include "settings_path.h"
#include "store_format.h"

namespace tyk::confstore {

inline constexpr wchar_t user_store_file[] = L"settings.json";
inline constexpr wchar_t default_store_file[] = L"config.def";
inline constexpr char change_kind[] = "settings.value";

// The folders of the two configuration stores (Windows paths); an empty or relative one
// leaves its store unusable (ERROR_NOT_READY).
struct store_folders {
  std::wstring user;
  std::wstring defaults;
};

// Whether the module keeps the store type (the user and default configuration and the
// registry; not the memory and resource stores).
bool keeps_store(uint32_t store);

class settings_engine {
 public:
  using folders_source = std::function<store_folders()>;
  // `folders` is asked at every operation.
  explicit settings_engine(folders_source folders);

  // The property of a path text, of whatever type. ERROR_INVALID_NAME for a text that
  // names no property, ERROR_NOT_SUPPORTED for the stores this module does not keep.
  int32_t get(const wchar_t* path, value& out);
  // Replaces the property; texts that cannot be kept as UTF-8: ERROR_NO_UNICODE_TRANSLATION.
  int32_t set(const wchar_t* path, const value& v);
  // Makes the definitions file (a Windows path) the default configuration, announcing
  // each property that changed. A file that cannot be read or is no valid store changes
  // nothing: its error, ERROR_FILE_CORRUPT.
  int32_t load_definitions(const std::wstring& file);
  // Reads both configuration files anew; the first failure.
  int32_t load();

 private:
  int32_t file_store_of(uint32_t store, std::shared_ptr<file_store>& out);

  // The file of each configuration store as last resolved, for its folder on a machine.
  struct resolved {
    uint64_t machine = 0;
    std::wstring folder;
    std::shared_ptr<file_store> store;
  };

  folders_source folders_;
  std::mutex resolved_mutex_;
  resolved resolved_[2];
};

// Appends change rows for these path texts in one transaction and wakes this process's
// change feed. A write that is in the file is announced: a failing log is tried again,
// and when it keeps failing the status is ERROR_WRITE_FAULT (the write itself stands, but
// no other process learns of it, so the writer must not count on its announcement).
int32_t announce_changes(const std::vector<std::wstring>& paths);

}  // namespace tyk::confstore
