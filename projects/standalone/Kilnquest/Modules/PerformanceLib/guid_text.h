// GUIDs as the power code logs and stores them: the registry form, braced and upper case.
#pragma once
#include <windows.h>

#include <string>

// Empty when the conversion fails.
std::wstring GuidToText(const GUID& guid);
// The braced form only; false (guid untouched) for anything else.
bool GuidFromText(const std::wstring& text, GUID& guid);
inline bool IsNilGuid(const GUID& guid) { return guid == GUID{}; }
