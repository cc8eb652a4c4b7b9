// The maker, model and chassis kind of the machine from the firmware's SMBIOS tables as
// Windows keeps them in the registry.
#pragma once
#include <cstdint>

namespace tyk::systools {

inline constexpr uint32_t smbios_info_size = 1024;

// Zeroes the buffer and appends each selected text followed by a blank: the system's
// maker, product and version, or, when the maker is the placeholder "System
// manufacturer", the baseboard's; then the chassis kind ("(Laptop)", ...). Returns the
// number of characters still free; the last error holds the outcome. 0: the registry
// key cannot be opened. 1024: the data cannot be read or is not a binary value.
uint32_t get_smbios_info(char (&buffer)[smbios_info_size]);

}  // namespace tyk::systools
