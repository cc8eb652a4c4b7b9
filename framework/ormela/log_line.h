// Lines of the installer units: the level is tested before anything is formatted.
#pragma once
#include "log/log.h"

namespace tyk::ormela::detail {

template <class... A>
void log_line(int level, const tyk::log::area_tag& tag, const wchar_t* format, A... arguments) {
  if (tyk::log::get_log_level() <= level) tyk::log::write_format(level, &tag, format, arguments...);
}

}  // namespace tyk::ormela::detail
