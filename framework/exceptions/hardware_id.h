// The machine's hardware identifier, as the maker's common library computes it.
#pragma once

namespace tyk::system {

inline constexpr unsigned hardware_id_size = 32;

// Fills the 32 bytes at `buffer` with the identifier, or with zeros when the common
// library, its function or the call fails. Returns the library's result: 0 when the
// buffer holds the identifier; otherwise a Win32 error (ERROR_MOD_NOT_FOUND without the
// library, ERROR_PROC_NOT_FOUND without the function, ERROR_INTERNAL_ERROR when the call
// threw). Never throws.
int get_hardware_id(void* buffer);

}  // namespace tyk::system
