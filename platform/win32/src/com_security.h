// The process's COM security settings, which COM chooses itself at the first remote call
// when the program did not call CoInitializeSecurity before.
#pragma once

namespace kq::win32 {

// Called where a call leaves the process (a WMI connection): later
// CoInitializeSecurity calls answer RPC_E_TOO_LATE.
void com_security_chosen();

}  // namespace kq::win32
