/*
 * Makes the product's language setting follow the language the installer service reports for the
 * product. The setting's code and the installer's id are compared as LCIDs, and only on a
 * difference is the installer's code written back and the outcome logged.
 */
#include "installation_language.h"

#include <string_view>

#include "init_logger.h"
#include "log/line_prefix.h"
#include "ormela/prenna.h"
#include "service_handler.h"
#include "standalone/settings_svc.h"
#include "utils/string_conv.h"

void UnifyInstallationLanguage(std::shared_ptr<tyk::standalone::ISettingsSvc> settings) {
  if (!settings) return;
  std::wstring setting;
  // A setting that cannot be read counts as 0, which no installer language equals.
  int setting_lcid = settings->GetString(kLanguageSettingPath, setting) == 0
                         ? static_cast<int>(tyk::standalone::LanguageCodeToLcid(setting))
                         : 0;
  int installer_lcid = tyk::prenna::get_language(kProductId);
  // Equal ids leave the setting untouched and log nothing.
  if (setting_lcid == installer_lcid) return;
  std::wstring code = tyk::standalone::LcidToLanguageCode(static_cast<LCID>(installer_lcid));
  int32_t result = settings->SetString(kLanguageSettingPath, code);
  // The number logged as "code" is the setting's previous LCID, 0 when it could not be read.
  if (result != 0)
    TYK_LOG(7, &g_service_tag, L"Could not set language '%s' (code:%d) into settings. (0x%08lX)", code.c_str(),
            setting_lcid, static_cast<DWORD>(result));
  else
    TYK_LOG(2, &g_service_tag, L"Set language '%s' (code:%d) into settings", code.c_str(), setting_lcid);
}
