// A store kept in one file: read into memory and kept while the file stays the same (a
// stat per access compares it with the copy this process holds open), replaced as a whole
// on every write: the new content goes to "<file>.tmp", is synced and renamed over the
// file, so the file is always the old or the new content, whoever dies when. Writers of
// all processes take turns through a lock on "<file>.lock". One object per file and
// process (open_file_store); any thread.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store_format.h"

namespace tyk::confstore {

class file_store {
 public:
  explicit file_store(std::string host_path);
  ~file_store();
  file_store(const file_store&) = delete;
  file_store& operator=(const file_store&) = delete;

  const std::string& path() const { return path_; }

  // Calls `reader` with the current properties (a missing file is an empty store) and
  // returns its status; without calling it: ERROR_FILE_CORRUPT for a file that is no
  // valid store, another Win32 error when the file cannot be read.
  int32_t read(const std::function<int32_t(const property_map&)>& reader);
  // Lets `change` edit a copy of the current properties (its status other than 0 writes
  // nothing) and puts the result in place. A file that is no valid store is left alone:
  // ERROR_FILE_CORRUPT.
  int32_t update(const std::function<int32_t(property_map&)>& change);
  // Makes `properties` the whole store and its file, or, with null, takes the file as it
  // is now; lists in `changed` every property that differs from what this process last
  // saw announced (written through a store of the machine, or replaced here).
  int32_t replace(const property_map* properties, std::vector<property_name>& changed);
  // Reads the file again.
  int32_t reload();

 private:
  int32_t refresh_locked();
  int32_t write_locked(const property_map& properties);
  int32_t lock_writers();
  void unlock_writers();

  std::mutex mutex_;
  const std::string path_;
  int pinned_ = -1;  // the file read last, held open so that its identity stays unique
  struct stat identity_{};
  bool loaded_ = false;
  bool missing_ = true;
  int32_t status_ = 0;  // of the last read
  property_map properties_;
  bool announced_valid_ = false;
  property_map announced_;
  int lock_fd_ = -1;
};

// The store of a host file path, made on first use.
std::shared_ptr<file_store> open_file_store(const std::string& host_path);

// The properties of a store file read once: ERROR_FILE_NOT_FOUND for a missing file,
// ERROR_FILE_CORRUPT for one that is no valid store.
int32_t read_store_file(const std::string& host_path, property_map& out);

// A Win32 error for an errno value.
int32_t win32_error_of(int error);

// The bytes of a file: ERROR_FILE_NOT_FOUND when it is missing.
int32_t read_file(const std::string& host_path, std::string& out);
// Puts `bytes` in place as the whole file: written to "<file>.tmp", synced and renamed over
// the file, so the name holds the old or the new content whoever dies when. With `kept`,
// the written file stays open there (the caller closes it); otherwise it is closed.
int32_t replace_file(const std::string& host_path, const std::string& bytes, int* kept = nullptr);

}  // namespace tyk::confstore
