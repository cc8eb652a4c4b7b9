/*
 * Builds a lower-case "language-country" tag from a locale's ISO names and converts it to the ANSI
 * code page.
 */
#include "utils/language_tag.h"

#include <locale>

#include "utils/string_conv.h"

bool get_language_tag(LCID locale, std::string& tag) {
  wchar_t language[9] = {}, country[9] = {};
  std::wstring text;
  bool ok = false;
  if (GetLocaleInfoW(locale, LOCALE_SISO639LANGNAME, language, 9) > 0 && language[0]) {
    text = language;
    if (GetLocaleInfoW(locale, LOCALE_SISO3166CTRYNAME, country, 9) > 0 && country[0]) {
      text += L"-";
      text += country;
      const std::locale global;
      for (auto& ch : text) ch = std::tolower(ch, global);
      ok = true;
    }
  }
  // Reached on every path, so tag is overwritten even when the function returns false.
  tag = to_narrow<wchar_t>(text.c_str(), -1, 0 /* the ANSI code page */);
  return ok;
}
