// The product's language codes ("de_DE") and their Windows language ids (LCID).
#pragma once
#include <windows.h>

#include <string>

namespace tyk::standalone {

// The setting that holds the user interface's language code.
inline constexpr wchar_t kLanguageSettingPath[] = L"zecfg://usercfg/General/Language";

// The LCID of a language code (letters compared without case); 1033 for any other text.
LCID LanguageCodeToLcid(const std::wstring& code);
// The language code of an LCID; "en_US" for any other id.
std::wstring LcidToLanguageCode(LCID lcid);

}  // namespace tyk::standalone
