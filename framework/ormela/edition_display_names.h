// Display names of the suite's editions by edition number ([Common] Edition of
// setup.ini) and Windows language id (0: any language). Built before main, constant.
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace tyk::ormela {

using edition_names = std::map<int32_t, std::map<uint16_t, std::wstring>>;

extern const edition_names edition_display_names;

}  // namespace tyk::ormela
