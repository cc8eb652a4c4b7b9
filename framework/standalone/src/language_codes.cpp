/*
 * Converts between underscore-style language codes such as "de_DE" and Windows LCIDs through one
 * fixed table, searched linearly in both directions. Unknown input in either direction gives
 * English: LanguageCodeToLcid returns kEnglish and LcidToLanguageCode returns "en_US".
 */
#include "standalone/language_codes.h"

#include <string_view>

#include "utils/string_conv.h"

namespace tyk::standalone {

namespace {

struct language {
  std::wstring_view code;
  LCID lcid;
};

// In the order lookups try them.
constexpr language kLanguages[] = {
    {L"ar_SA", 1025}, {L"be_BY", 1059}, {L"bn_IN", 1093}, {L"bg_BG", 1026}, {L"ca_ES", 1027}, {L"zh_CN", 2052},
    {L"zh_TW", 1028}, {L"hr_HR", 1050}, {L"cs_CZ", 1029}, {L"da_DK", 1030}, {L"nl_NL", 1043}, {L"en_US", 1033},
    {L"et_EE", 1061}, {L"fi_FI", 1035}, {L"fr_FR", 1036}, {L"de_DE", 1031}, {L"el_GR", 1032}, {L"he_IL", 1037},
    {L"hi_IN", 1081}, {L"hu_HU", 1038}, {L"id_ID", 1057}, {L"it_IT", 1040}, {L"ja_JP", 1041}, {L"ko_KR", 1042},
    {L"lv_LV", 1062}, {L"lt_LT", 1063}, {L"ms_MY", 1086}, {L"nb_NO", 1044}, {L"fa_IR", 1065}, {L"pl_PL", 1045},
    {L"pt_BR", 1046}, {L"pt_PT", 2070}, {L"ro_RO", 1048}, {L"ru_RU", 1049}, {L"sr_SP", 2074}, {L"sk_SK", 1051},
    {L"sl_SI", 1060}, {L"es_ES", 3082}, {L"sv_SE", 1053}, {L"th_TH", 1054}, {L"tr_TR", 1055}, {L"uk_UA", 1058},
    {L"ur_PK", 1056}, {L"vi_VN", 1066},
};

// Same LCID as the table's en_US row, so both fallbacks agree.
constexpr LCID kEnglish = 1033;

}  // namespace

LCID LanguageCodeToLcid(const std::wstring& code) {
  for (const auto& l : kLanguages)
    if (nocase::compare(code.c_str(), l.code.data(), code.size(), l.code.size()) == 0) return l.lcid;
  return kEnglish;
}

std::wstring LcidToLanguageCode(LCID lcid) {
  for (const auto& l : kLanguages)
    if (l.lcid == lcid) return std::wstring(l.code);
  return L"en_US";
}

}  // namespace tyk::standalone
