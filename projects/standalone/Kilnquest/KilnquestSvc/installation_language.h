// The installation's language: the product keeps its user-interface language as a code
// ("de_DE") in the setting zecfg://usercfg/General/Language, the installer service as a
// Windows language id in its prenna.ini. At every start the setting follows the installer.
#pragma once
#include <windows.h>

#include <functional>
#include <optional>
#include <string>

namespace tyk::standalone {

// The LCID of a language code (letters compared without case); 1033 for any other text.
LCID LanguageCodeToLcid(const std::wstring& code);
// The language code of an LCID; "en_US" for any other id.
std::wstring LcidToLanguageCode(LCID lcid);

}  // namespace tyk::standalone

// The setting path of the user-interface language.
inline constexpr wchar_t kLanguageSettingPath[] = L"zecfg://usercfg/General/Language";

// Makes the language setting follow the installer's: `setting_read` tells whether the
// settings service answered the setting (then `setting` is its text), `installer_lcid`
// is the installation's language (tyk::prenna::get_language). When both name the same
// language nothing happens; otherwise the installer's language code goes to
// `write_setting` (the settings service's write: 0 on success, else its error), and the
// outcome is logged. Returns the code written, nothing when none was.
std::optional<std::wstring> ApplyInstallationLanguage(bool setting_read, const std::wstring& setting,
                                                      int installer_lcid,
                                                      const std::function<long(const std::wstring& code)>& write_setting);
