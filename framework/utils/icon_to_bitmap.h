// An icon as the image of a single-icon .ico file.
#pragma once
#include <windows.h>

#include <cstdint>
#include <vector>

namespace tyk {

// Appends the file image (icon directory, one entry, BITMAPINFOHEADER, colour rows and
// mask rows, bottom row first, each padded to 4 bytes). False for a null icon or one
// whose bitmaps cannot be read; what was appended by then stays. The icon stays the
// caller's.
bool icon_to_bitmap(HICON icon, std::vector<uint8_t>& out);

}  // namespace tyk
