#include "time_wrapper.h"

#include <exception>
#include <iomanip>
#include <locale>
#include <sstream>

#include "utils/string_conv.h"

namespace tyk::opm {

std::shared_ptr<time_wrapper_intf> time_wrapper::factory::create() { return std::make_shared<time_wrapper>(); }

__time64_t time_wrapper::now() { return _time64(nullptr); }

struct tm time_wrapper::local_time() {
  __time64_t time = now();
  const struct tm* local = _localtime64(&time);
  if (!local) throw std::exception();
  return *local;
}

template <>
std::string time_to_string<char>(__time64_t time) {
  const struct tm* utc = _gmtime64(&time);
  if (!utc) return {};
  std::ostringstream text;
  text.imbue(std::locale::classic());
  // The offset is written, not formatted: the formatter would name the machine's zone,
  // whose offset does not belong to UTC fields.
  text << std::put_time(utc, "%Y-%m-%d %H:%M:%S") << " +0000";
  return text.str();
}

template <>
std::wstring time_to_string<wchar_t>(__time64_t time) {
  std::string text = time_to_string<char>(time);
  return to_wide<char>(text.c_str(), -1, CP_UTF8);
}

}  // namespace tyk::opm
