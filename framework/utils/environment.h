// Environment variables of the process (the Windows environment block).
#pragma once
#include <string>

namespace tyk::environment {

// The value of a variable (read into 32768 characters). Throws tyk::exceptions::error
// with the system code, ERROR_ENVVAR_NOT_FOUND for a missing variable, when it is
// missing, empty or longer than that.
std::wstring get_variable(const std::wstring& name);

}  // namespace tyk::environment
