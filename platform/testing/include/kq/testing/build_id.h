// The GNU build-id an ELF file carries, for tests of what the stand-in shows of it.
#pragma once
#include <string>
#include <vector>

namespace kq::testing {

// The bytes of the file's NT_GNU_BUILD_ID note (its ".note.gnu.build-id" section); empty
// when it has none or cannot be read.
std::vector<unsigned char> build_id_of(const std::string& file);

}  // namespace kq::testing
