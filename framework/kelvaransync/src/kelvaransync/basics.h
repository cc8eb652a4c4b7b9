// The maker's common library as remote configuration uses it: its counted initialisation
// and the signature checks of configuration files, all with one key selection.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tyk::kelvaransync {

// The key sets that sign remote configurations (bit n: set n).
inline constexpr DWORD kConfigKeySelection = 0x2;

// tykbasicsDllMain(1, 0, 0, 0) then basicsInit(0), results not looked at; Detach undoes
// them. Throw when the library cannot be loaded.
void AttachBasics();
void DetachBasics();
// Whether the file ends with a valid signature block over the bytes before it.
bool FileSignatureValid(const std::wstring& path);
// The same for bytes in memory.
bool BlockSignatureValid(const std::vector<uint8_t>& bytes);

}  // namespace tyk::kelvaransync
