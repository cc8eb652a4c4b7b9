#pragma once
#include "securitybaseapi.h"

// "S-1-5-18" and back; the string forms also accept the SDDL aliases SY, BA, BU, WD,
// LS, NS, AU, IU. Results are freed with LocalFree.
WINBASEAPI BOOL WINAPI ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid);
WINBASEAPI BOOL WINAPI ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid);

// Security descriptor strings: owner "O:", group "G:", DACL "D:" with the flags P (protected)
// and AI (auto-inherited) and ACEs "(A|D;flags;rights;;;sid)" (flags OI, CI, NP, IO, ID;
// rights as hex or the letters FA, FR, FW, FX, GA, GR, GW, GX, KA, KR, KW, KX, SD, RC, WD,
// WO). The self-relative descriptor is one LocalAlloc block, freed with LocalFree.
WINBASEAPI BOOL WINAPI ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR StringSecurityDescriptor,
                                                                          DWORD StringSDRevision,
                                                                          PSECURITY_DESCRIPTOR* SecurityDescriptor,
                                                                          PULONG SecurityDescriptorSize);
WINBASEAPI BOOL WINAPI ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR SecurityDescriptor,
                                                                          DWORD RequestedStringSDRevision,
                                                                          SECURITY_INFORMATION SecurityInformation,
                                                                          LPWSTR* StringSecurityDescriptor,
                                                                          PULONG StringSecurityDescriptorLen);
