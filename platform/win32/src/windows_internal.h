// What other parts of the stand-in need of the window layer.
#pragma once
#include <windows.h>

namespace kq::win32 {

// Posts a message to every top-level window of a session (as a broadcast reaches the
// windows of one desktop); false when a window refused it.
bool post_to_session_windows(DWORD session, UINT msg, WPARAM w, LPARAM l);

}  // namespace kq::win32
