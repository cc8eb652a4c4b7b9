// Folder protection: full control for LocalSystem and Administrators only.
#pragma once
#include <string>

namespace tyk::systools {

// Gives the folder and everything below it a protected DACL granting full access to
// LocalSystem and Administrators (inherited by subfolders and files). False with the
// Win32 error in the last error when it cannot.
bool secure_folder(const std::wstring& path);

}  // namespace tyk::systools
