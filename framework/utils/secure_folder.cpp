/*
 * Applies fixed SDDL descriptors to folders. Each string is converted to a security descriptor and
 * its owner, group and DACL are taken out; these are written first on the folder and then across
 * its whole tree. secure_folder only applies a descriptor, while service_owned_folder first
 * creates the folder with the descriptor already in place and then applies it the same way.
 */
#include "utils/secure_folder.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace tyk::systools {

namespace {

constexpr wchar_t kAdministratorsFull[] = L"D:P(A;CIOI;FA;;;SY)(A;CIOI;FA;;;BA)";
constexpr wchar_t kServiceWritesUsersRead[] = L"D:P(A;CIOI;FA;;;SY)(A;CIOI;FRFX;;;BA)(A;CIOI;FRFX;;;BU)";

// The descriptor's owner, group and DACL on the folder and its whole tree.
bool apply_descriptor(const std::wstring& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The converted descriptor is allocated by the system and released with LocalFree. The owner,
  // group and DACL pointers below point into it, so it is freed only after both set calls.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) return false;
  DWORD error = ERROR_SUCCESS;
  PSID owner = nullptr, group = nullptr;
  PACL dacl = nullptr;
  BOOL owner_defaulted = FALSE, group_defaulted = FALSE, dacl_present = FALSE, dacl_defaulted = FALSE;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorOwner(sd, &owner, &owner_defaulted) ||
      !GetSecurityDescriptorGroup(sd, &group, &group_defaulted) ||
      !GetSecurityDescriptorDacl(sd, &dacl_present, &dacl, &dacl_defaulted) ||
      !GetSecurityDescriptorControl(sd, &control, &revision)) {
    error = GetLastError();
  } else {
    // Only the parts the descriptor carries are written, so a string without an owner or group
    // leaves the folder's own as they are.
    SECURITY_INFORMATION info = 0;
    if (dacl_present) info |= DACL_SECURITY_INFORMATION;
    if (group) info |= GROUP_SECURITY_INFORMATION;
    if (owner) info |= OWNER_SECURITY_INFORMATION;
    // A protected DACL keeps the parent's inheritable entries out; an unprotected one lets them
    // flow in again.
    info |= (control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
    // The set functions take a writable name, so the path is copied with a terminator.
    std::vector<wchar_t> name(path.begin(), path.end());
    name.push_back(L'\0');
    error = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, info, owner, group, dacl, nullptr);
    // The tree pass runs only when the folder itself took the descriptor. Both calls return their
    // error code directly, and that code becomes the last error below.
    if (error == ERROR_SUCCESS)
      error = TreeSetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, info, owner, group, dacl, nullptr,
                                        TREE_SEC_INFO_SET, nullptr, ProgressInvokeNever, nullptr);
  }
  LocalFree(sd);
  SetLastError(error);
  return error == ERROR_SUCCESS;
}

}  // namespace

bool secure_folder(const std::wstring& path) { return apply_descriptor(path, kAdministratorsFull); }

bool service_owned_folder(const std::wstring& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kServiceWritesUsersRead, SDDL_REVISION_1, &sd, nullptr))
    return false;
  // Made protected from the start: the folder never exists with an inherited DACL.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  BOOL created = CreateDirectoryW(path.c_str(), &attributes);
  DWORD error = created ? ERROR_SUCCESS : GetLastError();
  LocalFree(sd);
  // Any create failure other than an existing path stops here, with the create's error set as the
  // last error after LocalFree.
  if (!created && error != ERROR_ALREADY_EXISTS) {
    SetLastError(error);
    return false;
  }
  // An existing folder (made by anybody) is given the descriptor anew, with what it holds.
  return apply_descriptor(path, kServiceWritesUsersRead);
}

}  // namespace tyk::systools
