// Facts of the machine image that the Win32 stand-in answers from, reread when the
// process is pointed at another machine (tests run many machines in one process).
#pragma once
#include <json/value.h>

namespace kq::win32 {

// A section of the image ("os", "hardware"); null when the image has none.
Json::Value image_facts(const char* section);

// The machine's Windows is 64-bit ("os.arch" other than "x86"): only then is there a
// WOW64 layer (registry views, file-system redirection, 32-bit processes under it).
bool os_is_64bit();

}  // namespace kq::win32
