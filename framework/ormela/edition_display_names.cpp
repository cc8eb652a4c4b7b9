/*
 * Builds, once during static initialisation, a two-level map from edition number to language id to
 * display name, taken from a flat table; afterwards the constant map is only read.
 */
#include "ormela/edition_display_names.h"

namespace tyk::ormela {

namespace {

constexpr uint16_t kAnyLanguage = 0;
constexpr uint16_t kFrench = 1036;

edition_names make_edition_display_names() {
  struct row {
    int32_t edition;
    uint16_t language;
    const wchar_t* name;
  };
  static const row rows[] = {
      {1, kAnyLanguage, L"Zentu Essentials"},  {1, kFrench, L"Zentu Essentiel"},
      {2, kAnyLanguage, L"Zentu Plus"},        {3, kAnyLanguage, L"Zentu Complete"},
      {12, kAnyLanguage, L"Zentu Home"},       {12, kFrench, L"Zentu Maison"},
      {14, kAnyLanguage, L"Zentu Business"},   {18, kAnyLanguage, L"Zentu Business"},
      {15, kAnyLanguage, L"Zentu Premium"},    {15, kFrench, L"Zentu Premium Int\u00e9gral"},
      {16, kAnyLanguage, L"Zentu Complete"},   {17, kAnyLanguage, L"Zentu Business"},
      {19, kAnyLanguage, L"Zentu Trial"},      {20, kAnyLanguage, L"Zentu Server"},
      {22, kAnyLanguage, L"Zentu Student"},    {21, kAnyLanguage, L"Zentu Family"},
  };
  edition_names names;
  // operator[] creates each edition's inner map on first use. Language 0 rows give the default
  // name, and French rows add an override beside it.
  for (const row& r : rows) names[r.edition][r.language] = r.name;
  return names;
}

}  // namespace

const edition_names edition_display_names = make_edition_display_names();

}  // namespace tyk::ormela
