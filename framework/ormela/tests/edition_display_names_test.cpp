// The catalogue of the suite's edition names.
#include <gtest/gtest.h>

#include "ormela/edition_display_names.h"

namespace {

using tyk::ormela::edition_display_names;

// Gathers, per edition, the language ids that have a name and requires each name to be non-empty.
// The vector comparison with `expected` is order-sensitive, so languages must come in the listed
// order.
TEST(EditionDisplayNamesTest, EditionsAndLanguages) {
  std::map<int32_t, std::vector<uint16_t>> languages;
  for (const auto& [edition, names] : edition_display_names)
    for (const auto& [language, name] : names) {
      EXPECT_FALSE(name.empty()) << edition << "/" << language;
      languages[edition].push_back(language);
    }
  std::map<int32_t, std::vector<uint16_t>> expected{
      {1, {0, 1036}}, {2, {0}},  {3, {0}},  {12, {0, 1036}}, {14, {0}}, {15, {0, 1036}}, {16, {0}},
      {17, {0}},      {18, {0}}, {19, {0}}, {20, {0}},       {21, {0}}, {22, {0}},
  };
  EXPECT_EQ(languages, expected);
  auto name = [](int32_t edition) { return edition_display_names.at(edition).at(0); };
  // Editions 14, 17 and 18 share one language-0 name, as do 3 and 16. Edition 1's language-0 name
  // differs from its 1036 name.
  EXPECT_EQ(name(14), name(17));
  EXPECT_EQ(name(14), name(18));
  EXPECT_EQ(name(3), name(16));
  EXPECT_NE(name(1), edition_display_names.at(1).at(1036));
}

}  // namespace
