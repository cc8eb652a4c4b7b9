// Folder protection: full control for LocalSystem and Administrators only.
#pragma once
#include <string>

namespace tyk::systools {

// Gives the folder and everything below it a protected DACL granting full access to
// LocalSystem and Administrators (inherited by subfolders and files). False with the
// Win32 error in the last error when it cannot.
bool secure_folder(const std::wstring& path);

// The folder (created when missing, its parent must exist) and everything below it with
// a protected DACL: full access for LocalSystem alone, read and execute for
// Administrators and Users, so programs started for the user read what the service puts
// there and nobody but the service changes it. False with the Win32 error in the last
// error when it cannot.
bool service_owned_folder(const std::wstring& path);

}  // namespace tyk::systools
