// The line prefix of the service's own log: "[<product version>] [<source file>]
// [<line>] <qualified function>: ", the product version read from the executable's
// version resource. Product code writes its lines through TYK_LOG, which tests the level
// before it builds anything:
//
//   TYK_LOG(2, &g_tag, L"Logger initialized.");
//   TYK_LOG(7, &g_tag, L"%hs exception: %hs", "serviceInit", e.what());
#pragma once
#include <string>

#include "log/log.h"

namespace tyk::log {

// "1.4.2.118"; "0.0.0.0" when the executable has no version resource.
const std::wstring& product_version();
// `file` is a compile-time source path, `function` a compiler's function signature.
std::wstring line_prefix(const char* file, int line, const char* function);
// The source file's name, behind its last separator.
const char* source_file_name(const char* path);
// The qualified name of a compiler's function signature ("void a::B::c(int) const" ->
// "a::B::c").
std::string qualified_function_name(const char* signature);

// The prefix, then the wide format applied to the arguments, through tyk::log::write.
void write_prefixed(int level, const area_tag* tag, const char* file, int line, const char* function,
                    const wchar_t* format, ...);

}  // namespace tyk::log

#define TYK_LOG_PREFIX() ::tyk::log::line_prefix(__FILE__, __LINE__, __PRETTY_FUNCTION__)

#define TYK_LOG(level, tag, format, ...)                                                                      \
  do {                                                                                                        \
    if (::tyk::log::get_log_level() <= (level))                                                               \
      ::tyk::log::write_prefixed((level), (tag), __FILE__, __LINE__, __PRETTY_FUNCTION__, format __VA_OPT__(, ) \
                                     __VA_ARGS__);                                                            \
  } while (0)
