#pragma once
#include "securitybaseapi.h"

// "S-1-5-18" and back; the string forms also accept the SDDL aliases SY, BA, BU, WD,
// LS, NS, AU, IU. Results are freed with LocalFree.
WINBASEAPI BOOL WINAPI ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid);
WINBASEAPI BOOL WINAPI ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid);
