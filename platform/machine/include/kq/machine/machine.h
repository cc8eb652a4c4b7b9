// The simulated Windows machine: a root folder holding machine.db (registry and runtime
// state) and drive_c/. The root comes from KILNQUEST_MACHINE (default var/machine in the
// source tree); it is created from the default image on first use.
#pragma once
#include <json/value.h>

#include <cstdint>
#include <string>

#include "kq/machine/db.h"

namespace kq::machine {

// Host path of the current machine root, the machine created if it does not exist yet.
// A machine is its owner's alone: where the root folder is another user's (root's process
// on an ordinary user's machine too), this throws db_error naming that user, and nothing
// in the folder is created or changed.
const std::string& root();
// Throws machine_refused where the current machine is another user's; creates nothing.
void refuse_another_users_machine();
std::string db_path();
// The root of the current machine when one exists there, else empty; never creates one
// (for facilities that work without a machine, such as the clocks at process start).
// Another user's machine is none: empty.
std::string existing_root();
// Host folder of the built binaries (where libkqmachine_core.so lives).
const std::string& bin_dir();

// Loads an image by name ("default") or path, its "include" fragments merged in order.
Json::Value load_image(const std::string& name_or_path);
// Deep merge: objects merge member by member; arrays are appended to when asked (image
// fragments), else replaced (test overrides); anything else replaces.
void merge_json(Json::Value& into, const Json::Value& from, bool append_arrays = false);
// Creates a machine at root from the image unless one exists there; true when created.
bool create_machine(const std::string& root, const Json::Value& image);

// Points this process at another machine root (tests): sets KILNQUEST_MACHINE and drops
// every cached connection and watcher of the old machine.
void use_root(const std::string& root);
// Leaves the current machine without choosing another: machine access then fails
// instead of creating a machine (a test's machine is being removed).
void detach();
// Bumped by use_root; caches of the machine compare it.
uint64_t generation();

// A value of the machine's "meta" table (facts of the image).
std::string meta(const std::string& key, const std::string& fallback = {});
Json::Value meta_json(const std::string& key);
void set_meta(Connection& c, const std::string& key, const std::string& value);

// Appends a row to the change log inside the caller's transaction; returns its sequence.
// The log keeps its last 16384 rows; a watcher further behind is told (ChangeFeed).
int64_t log_change(Connection& c, std::string_view kind, std::string_view path, std::string_view detail = {});
// For tests of what a failing database write does: the next `count` log_change calls of
// this process for `kind` throw db_error (SQLITE_IOERR), as a failed write would.
void fail_change_logs(std::string_view kind, int count);
// The newest sequence of the change log.
int64_t last_change(Connection& c);

}  // namespace kq::machine
