// Environment blocks of users.
#pragma once
#include "winnt.h"

// A Unicode environment block for the token's user, as a process started with it would
// get it from Windows: the system variables (the image's process variables and
// HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment), COMPUTERNAME,
// the user's profile folders and name, then the user's own HKEY_USERS\<sid>\Environment
// and Volatile Environment (expanded, later ones win), in name order. hToken null: the
// system variables only. bInherit: the calling process's variables first, overridden by
// those. The token needs TOKEN_QUERY. Free the block with DestroyEnvironmentBlock.
WINBASEAPI BOOL WINAPI CreateEnvironmentBlock(LPVOID* lpEnvironment, HANDLE hToken, BOOL bInherit);
WINBASEAPI BOOL WINAPI DestroyEnvironmentBlock(LPVOID lpEnvironment);
