// The machine's hardware identifier, as the maker's common library computes it.
#pragma once

namespace tyk::system {

inline constexpr unsigned hardware_id_size = 32;

// Fills the 32 bytes at `buffer` with the identifier, or with zeros when the common
// library, its function or the call fails. Never throws.
void get_hardware_id(void* buffer);

}  // namespace tyk::system
