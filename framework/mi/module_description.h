// The text that names the owner of a registration when its caller gives none.
#pragma once
#include <string>

namespace tyk::mi {

// `given` when it is not empty; otherwise "Module: " and the full file name of the
// module holding this code (the program), cut at 260 characters, in UTF-8.
std::string current_module_description(const std::string& given);

}  // namespace tyk::mi
