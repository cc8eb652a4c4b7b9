// The maker's SDK: what the program and the maker's libraries agree on. Each library
// exports its entry points with C linkage; a C++ function of the maker's is exported
// under its qualified name with every "::" replaced by "_"
// (tyk::log::detail::AcquireLogModule -> tyk_log_detail_AcquireLogModule). The program
// finds them with GetProcAddress; it never links a library directly.
#pragma once

#define TYK_SDK_EXPORT extern "C" __attribute__((visibility("default")))
