// Security descriptors of named objects. Files keep theirs (owner, group, DACL) with the
// file; the stand-in stores and reports them but does not enforce them.
#pragma once
#include "securitybaseapi.h"

typedef enum _SE_OBJECT_TYPE {
  SE_UNKNOWN_OBJECT_TYPE = 0,
  SE_FILE_OBJECT,
  SE_SERVICE,
  SE_PRINTER,
  SE_REGISTRY_KEY,
  SE_LMSHARE,
  SE_KERNEL_OBJECT,
  SE_WINDOW_OBJECT,
  SE_DS_OBJECT,
  SE_DS_OBJECT_ALL,
  SE_PROVIDER_DEFINED_OBJECT,
  SE_WMIGUID_OBJECT,
  SE_REGISTRY_WOW64_32KEY,
  SE_REGISTRY_WOW64_64KEY
} SE_OBJECT_TYPE;

typedef enum _PROG_INVOKE_SETTING {
  ProgressInvokeNever = 1,
  ProgressInvokeEveryObject,
  ProgressInvokeOnError,
  ProgressCancelOperation,
  ProgressRetryOperation,
  ProgressInvokePrePostError
} PROG_INVOKE_SETTING, *PPROG_INVOKE_SETTING;

typedef void(WINAPI* FN_PROGRESS)(LPWSTR pObjectName, DWORD Status, PPROG_INVOKE_SETTING pInvokeSetting,
                                  PVOID Args, PBOOL pSecuritySet);

#define TREE_SEC_INFO_SET 0x00000001
#define TREE_SEC_INFO_RESET 0x00000002
#define TREE_SEC_INFO_RESET_KEEP_EXPLICIT 0x00000003

// SE_FILE_OBJECT only (ERROR_NOT_SUPPORTED for other kinds); the parts named by
// SecurityInfo replace the file's, PROTECTED_ / UNPROTECTED_DACL_SECURITY_INFORMATION set
// or clear the DACL's protection. Returns a Win32 error code.
WINBASEAPI DWORD WINAPI SetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                                              SECURITY_INFORMATION SecurityInfo, PSID psidOwner, PSID psidGroup,
                                              PACL pDacl, PACL pSacl);
// The descriptor (one LocalAlloc block, freed with LocalFree) and pointers into it. A file
// nobody gave a descriptor has the one it inherits from C:\ (SYSTEM and Administrators
// full control, Users read and execute).
WINBASEAPI DWORD WINAPI GetNamedSecurityInfoW(LPCWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                                              SECURITY_INFORMATION SecurityInfo, PSID* ppsidOwner,
                                              PSID* ppsidGroup, PACL* ppDacl, PACL* ppSacl,
                                              PSECURITY_DESCRIPTOR* ppSecurityDescriptor);
// Sets the object's descriptor, then gives everything below it the DACL's inheritable
// entries as inherited ones (TREE_SEC_INFO_SET).
WINBASEAPI DWORD WINAPI TreeSetNamedSecurityInfoW(LPWSTR pObjectName, SE_OBJECT_TYPE ObjectType,
                                                  SECURITY_INFORMATION SecurityInfo, PSID pOwner, PSID pGroup,
                                                  PACL pDacl, PACL pSacl, DWORD dwAction, FN_PROGRESS fnProgress,
                                                  PROG_INVOKE_SETTING ProgressInvokeSetting, PVOID Args);
