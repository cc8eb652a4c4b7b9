// Fills a new machine database and drive_c from a machine image (JSON).
#pragma once
#include <json/value.h>

#include <string>

#include "kq/machine/db.h"

namespace kq::machine {

void populate_machine(Connection& c, const std::string& root, const Json::Value& image);
// Links the image's programs and libraries to the built binaries (idempotent).
void link_programs(const std::string& root, const Json::Value& image);
// Writes registry values given in image form: {"<key path>": {"<name>"|"@": value}}.
void apply_registry(Connection& c, const Json::Value& registry);

}  // namespace kq::machine
