// The installation's language: the product keeps its user-interface language as a code
// ("de_DE") in the setting zecfg://usercfg/General/Language, the installer service as a
// Windows language id in its prenna.ini. At every start the setting follows the installer.
#pragma once
#include <windows.h>

#include <memory>
#include <string>

#include "standalone/language_codes.h"

using tyk::standalone::kLanguageSettingPath;

namespace tyk::standalone {
class ISettingsSvc;
}

// Makes the language setting follow the installation's language (the installer service's
// "lang-id" of the product): when the two name different languages, the installer's code
// is written into the setting, and the outcome is logged. A setting that cannot be read
// counts as no language at all. Nothing happens without a settings service.
void UnifyInstallationLanguage(std::shared_ptr<tyk::standalone::ISettingsSvc> settings);
