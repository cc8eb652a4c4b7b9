// Locale data: the locales Windows knows, as far as the product asks about them.
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <string>

#include "internal.h"
#include "kq/machine/text.h"

using kq::win32::fail;

namespace {

// One row per known locale. Every string is non-null, and a field that does not apply holds an
// empty string rather than null.
struct LocaleRow {
  LCID lcid;
  const wchar_t* name;
  const wchar_t* lang;      // ISO 639-1
  const wchar_t* lang3;     // ISO 639-2
  const wchar_t* country;   // ISO 3166-1 alpha-2, empty for a neutral locale
  const wchar_t* country3;  // alpha-3
  const wchar_t* english_lang;
  const wchar_t* english_country;
  const wchar_t* abbrev;  // LOCALE_SABBREVLANGNAME
  int ansi_cp;
  int oem_cp;
  int country_code;  // LOCALE_ICOUNTRY
};

// Lookups scan this table in order and return the first match. The row with LCID 0x007F has an
// empty name and country code "IV".
const LocaleRow kLocales[] = {
    {0x0409, L"en-US", L"en", L"eng", L"US", L"USA", L"English", L"United States", L"ENU", 1252, 437, 1},
    {0x0809, L"en-GB", L"en", L"eng", L"GB", L"GBR", L"English", L"United Kingdom", L"ENG", 1252, 850, 44},
    {0x0C09, L"en-AU", L"en", L"eng", L"AU", L"AUS", L"English", L"Australia", L"ENA", 1252, 850, 61},
    {0x1009, L"en-CA", L"en", L"eng", L"CA", L"CAN", L"English", L"Canada", L"ENC", 1252, 850, 2},
    {0x0407, L"de-DE", L"de", L"deu", L"DE", L"DEU", L"German", L"Germany", L"DEU", 1252, 850, 49},
    {0x0C07, L"de-AT", L"de", L"deu", L"AT", L"AUT", L"German", L"Austria", L"DEA", 1252, 850, 43},
    {0x0807, L"de-CH", L"de", L"deu", L"CH", L"CHE", L"German", L"Switzerland", L"DES", 1252, 850, 41},
    {0x040C, L"fr-FR", L"fr", L"fra", L"FR", L"FRA", L"French", L"France", L"FRA", 1252, 850, 33},
    {0x0C0C, L"fr-CA", L"fr", L"fra", L"CA", L"CAN", L"French", L"Canada", L"FRC", 1252, 863, 2},
    {0x0410, L"it-IT", L"it", L"ita", L"IT", L"ITA", L"Italian", L"Italy", L"ITA", 1252, 850, 39},
    {0x0C0A, L"es-ES", L"es", L"spa", L"ES", L"ESP", L"Spanish", L"Spain", L"ESN", 1252, 850, 34},
    {0x080A, L"es-MX", L"es", L"spa", L"MX", L"MEX", L"Spanish", L"Mexico", L"ESM", 1252, 850, 52},
    {0x0416, L"pt-BR", L"pt", L"por", L"BR", L"BRA", L"Portuguese", L"Brazil", L"PTB", 1252, 850, 55},
    {0x0816, L"pt-PT", L"pt", L"por", L"PT", L"PRT", L"Portuguese", L"Portugal", L"PTG", 1252, 850, 351},
    {0x0413, L"nl-NL", L"nl", L"nld", L"NL", L"NLD", L"Dutch", L"Netherlands", L"NLD", 1252, 850, 31},
    {0x0406, L"da-DK", L"da", L"dan", L"DK", L"DNK", L"Danish", L"Denmark", L"DAN", 1252, 850, 45},
    {0x041D, L"sv-SE", L"sv", L"swe", L"SE", L"SWE", L"Swedish", L"Sweden", L"SVE", 1252, 850, 46},
    {0x0414, L"nb-NO", L"nb", L"nob", L"NO", L"NOR", L"Norwegian Bokm\u00e5l", L"Norway", L"NOR", 1252, 850, 47},
    {0x040B, L"fi-FI", L"fi", L"fin", L"FI", L"FIN", L"Finnish", L"Finland", L"FIN", 1252, 850, 358},
    {0x0415, L"pl-PL", L"pl", L"pol", L"PL", L"POL", L"Polish", L"Poland", L"PLK", 1250, 852, 48},
    {0x0405, L"cs-CZ", L"cs", L"ces", L"CZ", L"CZE", L"Czech", L"Czechia", L"CSY", 1250, 852, 420},
    {0x041B, L"sk-SK", L"sk", L"slk", L"SK", L"SVK", L"Slovak", L"Slovakia", L"SKY", 1250, 852, 421},
    {0x040E, L"hu-HU", L"hu", L"hun", L"HU", L"HUN", L"Hungarian", L"Hungary", L"HUN", 1250, 852, 36},
    {0x0418, L"ro-RO", L"ro", L"ron", L"RO", L"ROU", L"Romanian", L"Romania", L"ROM", 1250, 852, 40},
    {0x0408, L"el-GR", L"el", L"ell", L"GR", L"GRC", L"Greek", L"Greece", L"ELL", 1253, 737, 30},
    {0x041F, L"tr-TR", L"tr", L"tur", L"TR", L"TUR", L"Turkish", L"Turkey", L"TRK", 1254, 857, 90},
    {0x0419, L"ru-RU", L"ru", L"rus", L"RU", L"RUS", L"Russian", L"Russia", L"RUS", 1251, 866, 7},
    {0x0422, L"uk-UA", L"uk", L"ukr", L"UA", L"UKR", L"Ukrainian", L"Ukraine", L"UKR", 1251, 866, 380},
    {0x040D, L"he-IL", L"he", L"heb", L"IL", L"ISR", L"Hebrew", L"Israel", L"HEB", 1255, 862, 972},
    {0x0401, L"ar-SA", L"ar", L"ara", L"SA", L"SAU", L"Arabic", L"Saudi Arabia", L"ARA", 1256, 720, 966},
    {0x041E, L"th-TH", L"th", L"tha", L"TH", L"THA", L"Thai", L"Thailand", L"THA", 874, 874, 66},
    {0x0421, L"id-ID", L"id", L"ind", L"ID", L"IDN", L"Indonesian", L"Indonesia", L"IND", 1252, 850, 62},
    {0x042A, L"vi-VN", L"vi", L"vie", L"VN", L"VNM", L"Vietnamese", L"Vietnam", L"VIT", 1258, 1258, 84},
    {0x0411, L"ja-JP", L"ja", L"jpn", L"JP", L"JPN", L"Japanese", L"Japan", L"JPN", 932, 932, 81},
    {0x0412, L"ko-KR", L"ko", L"kor", L"KR", L"KOR", L"Korean", L"Korea", L"KOR", 949, 949, 82},
    {0x0804, L"zh-CN", L"zh", L"zho", L"CN", L"CHN", L"Chinese", L"China", L"CHS", 936, 936, 86},
    {0x0404, L"zh-TW", L"zh", L"zho", L"TW", L"TWN", L"Chinese", L"Taiwan", L"CHT", 950, 950, 886},
    // Neutral locales: a language without a country.
    {0x0009, L"en", L"en", L"eng", L"", L"", L"English", L"", L"ENU", 1252, 437, 1},
    {0x0007, L"de", L"de", L"deu", L"", L"", L"German", L"", L"DEU", 1252, 850, 49},
    {0x000C, L"fr", L"fr", L"fra", L"", L"", L"French", L"", L"FRA", 1252, 850, 33},
    {0x000A, L"es", L"es", L"spa", L"", L"", L"Spanish", L"", L"ESN", 1252, 850, 34},
    {0x0010, L"it", L"it", L"ita", L"", L"", L"Italian", L"", L"ITA", 1252, 850, 39},
    {0x0016, L"pt", L"pt", L"por", L"", L"", L"Portuguese", L"", L"PTB", 1252, 850, 55},
    {0x0019, L"ru", L"ru", L"rus", L"", L"", L"Russian", L"", L"RUS", 1251, 866, 7},
    {0x0011, L"ja", L"ja", L"jpn", L"", L"", L"Japanese", L"", L"JPN", 932, 932, 81},
    {0x007F, L"", L"iv", L"IVL", L"IV", L"IVL", L"Invariant Language", L"Invariant Country", L"IVL", 1252, 437, 1},
};

// Language-only rows: those with an empty country. LCIDToLocaleName and LocaleNameToLCID refuse
// these rows unless LOCALE_ALLOW_NEUTRAL_NAMES is passed.
bool neutral(const LocaleRow& r) { return !*r.country && r.lcid != 0x007F; }

const LocaleRow* by_lcid(LCID lcid) {
  // Both 0 and LOCALE_USER_DEFAULT mean the user default. The resolved LCID must itself be in the
  // table, otherwise the result is null.
  if (lcid == LOCALE_USER_DEFAULT || lcid == 0) lcid = GetUserDefaultLCID();
  else if (lcid == LOCALE_SYSTEM_DEFAULT) lcid = GetSystemDefaultLCID();
  // Only the low 16 bits, the language id, are compared; for example, 0x00010407 matches the de-DE
  // row 0x0407.
  lcid &= 0xFFFF;  // the sort id does not matter here
  for (const auto& r : kLocales)
    if (r.lcid == lcid) return &r;
  return nullptr;
}

// A null name means the user default. LOCALE_NAME_SYSTEM_DEFAULT is matched exactly, and every
// other name is compared case-insensitively, so "EN-us" finds en-US.
const LocaleRow* by_name(LPCWSTR name) {
  if (!name) return by_lcid(LOCALE_USER_DEFAULT);
  if (std::wcscmp(name, LOCALE_NAME_SYSTEM_DEFAULT) == 0) return by_lcid(LOCALE_SYSTEM_DEFAULT);
  for (const auto& r : kLocales)
    if (kq::text::iequals(name, r.name)) return &r;
  return nullptr;
}

// The size is counted in WCHARs including the terminator, and the result is that same count; for
// example, "en-US" needs 6. A size of 0 only asks for the needed count and writes nothing.
int out_text(const std::wstring& s, LPWSTR buffer, int size) {
  int need = static_cast<int>(s.size() + 1);
  if (size == 0) return need;
  // A null buffer or one too short fails with ERROR_INSUFFICIENT_BUFFER and a result of 0; nothing
  // is written.
  if (!buffer || size < need) return fail(ERROR_INSUFFICIENT_BUFFER, 0);
  std::memcpy(buffer, s.c_str(), need * sizeof(WCHAR));
  return need;
}

int info(const LocaleRow* r, LCTYPE type, LPWSTR buffer, int size) {
  // An unknown locale (null row) or a negative size is an invalid parameter.
  if (!r || size < 0) return fail(ERROR_INVALID_PARAMETER, 0);
  bool number = (type & LOCALE_RETURN_NUMBER) != 0;
  // The modifier flags are cleared so the switches see the bare type. LOCALE_NOUSEROVERRIDE and
  // LOCALE_USE_CP_ACP change nothing here.
  type &= ~(LOCALE_NOUSEROVERRIDE | LOCALE_USE_CP_ACP | LOCALE_RETURN_NUMBER);
  auto num = [&](DWORD v, const wchar_t* format) {
    if (number) {
      // The numeric form writes the DWORD's raw bytes into the buffer, which takes two WCHARs, so
      // the needed size is 2.
      int need = static_cast<int>(sizeof(DWORD) / sizeof(WCHAR));
      if (size == 0) return need;
      if (!buffer || size < need) return fail(ERROR_INSUFFICIENT_BUFFER, 0);
      std::memcpy(buffer, &v, sizeof v);
      return need;
    }
    wchar_t text[16];
    // The text form formats the value into a short buffer. LOCALE_ILANGUAGE uses four hex digits,
    // so 0x0409 becomes "0409", and the other numbers are decimal, so 351 becomes "351".
    swprintf(text, 16, format, v);
    return out_text(text, buffer, size);
  };
  switch (type) {
    case LOCALE_ILANGUAGE: return num(r->lcid, L"%04x");
    case LOCALE_ICOUNTRY: return num(static_cast<DWORD>(r->country_code), L"%u");
    case LOCALE_IDEFAULTANSICODEPAGE: return num(static_cast<DWORD>(r->ansi_cp), L"%u");
    case LOCALE_IDEFAULTCODEPAGE: return num(static_cast<DWORD>(r->oem_cp), L"%u");
  }
  // The types below are strings only, so asking for LOCALE_RETURN_NUMBER with any of them is an
  // invalid flag.
  if (number) return fail(ERROR_INVALID_FLAGS, 0);
  switch (type) {
    case LOCALE_SISO639LANGNAME: return out_text(r->lang, buffer, size);
    case LOCALE_SISO639LANGNAME2: return out_text(r->lang3, buffer, size);
    case LOCALE_SISO3166CTRYNAME: return out_text(r->country, buffer, size);
    case LOCALE_SISO3166CTRYNAME2: return out_text(r->country3, buffer, size);
    case LOCALE_SNAME: return out_text(r->name, buffer, size);
    case LOCALE_SABBREVLANGNAME: return out_text(r->abbrev, buffer, size);
    case LOCALE_SENGLISHLANGUAGENAME:
    case LOCALE_SLANGUAGE:
    // All three types give the English language name. Only LOCALE_SLANGUAGE appends the country in
    // parentheses, and only when there is one: "English (United States)" for en-US, but just
    // "English" for the neutral en row.
    case LOCALE_SNATIVELANGNAME: {
      std::wstring s = r->english_lang;
      if (type == LOCALE_SLANGUAGE && *r->english_country) s += L" (" + std::wstring(r->english_country) + L")";
      return out_text(s, buffer, size);
    }
    case LOCALE_SENGLISHCOUNTRYNAME:
    // For neutral rows this is an empty string, which still returns 1 for its terminator.
    case LOCALE_SCOUNTRY: return out_text(r->english_country, buffer, size);
  }
  // Any other type is unsupported and fails with ERROR_INVALID_FLAGS.
  return fail(ERROR_INVALID_FLAGS, 0);
}

}  // namespace

extern "C" {

// Resolves the LCID, including the default aliases and any sort id, and then answers from the row.
int WINAPI GetLocaleInfoW(LCID lcid, LCTYPE type, LPWSTR buffer, int size) { return info(by_lcid(lcid), type, buffer, size); }

// A null name means the user default locale.
int WINAPI GetLocaleInfoEx(LPCWSTR name, LCTYPE type, LPWSTR buffer, int size) {
  return info(by_name(name), type, buffer, size);
}

int WINAPI LCIDToLocaleName(LCID lcid, LPWSTR buffer, int size, DWORD flags) {
  const LocaleRow* r = by_lcid(lcid);
  // Neutral LCIDs need LOCALE_ALLOW_NEUTRAL_NAMES; for example, 0x0009 without that flag fails
  // instead of giving "en".
  if (!r || size < 0 || (neutral(*r) && !(flags & LOCALE_ALLOW_NEUTRAL_NAMES))) return fail(ERROR_INVALID_PARAMETER, 0);
  return out_text(r->name, buffer, size);
}

// Unknown names, and neutral names without LOCALE_ALLOW_NEUTRAL_NAMES, give LCID 0 with
// ERROR_INVALID_PARAMETER.
LCID WINAPI LocaleNameToLCID(LPCWSTR name, DWORD flags) {
  const LocaleRow* r = by_name(name);
  if (!r || (neutral(*r) && !(flags & LOCALE_ALLOW_NEUTRAL_NAMES))) return fail(ERROR_INVALID_PARAMETER, LCID(0));
  return r->lcid;
}

}  // extern "C"
