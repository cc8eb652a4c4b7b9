// A locale's language tag ("en-us").
#pragma once
#include <windows.h>

#include <string>

// True with "<language>-<country>" in lower case. Otherwise false, and `tag` holds what
// was found: the language alone as Windows gives it, or nothing. `tag` is written on
// every path; callers test it for emptiness.
bool get_language_tag(LCID locale, std::string& tag);
