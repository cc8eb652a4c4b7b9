#include "kq/testing/build_id.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace kq::testing {

std::vector<unsigned char> build_id_of(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (elf.size() < sizeof(Elf64_Ehdr) || std::memcmp(elf.data(), ELFMAG, SELFMAG) != 0) return {};
  const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(elf.data());
  if (eh->e_shoff + static_cast<size_t>(eh->e_shnum) * sizeof(Elf64_Shdr) > elf.size()) return {};
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(elf.data() + eh->e_shoff);
  const char* names = elf.data() + sections[eh->e_shstrndx].sh_offset;
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (std::strcmp(names + sections[i].sh_name, ".note.gnu.build-id") != 0) continue;
    const char* note = elf.data() + sections[i].sh_offset;
    const auto* header = reinterpret_cast<const Elf64_Nhdr*>(note);
    const char* desc = note + sizeof(Elf64_Nhdr) + ((header->n_namesz + 3) & ~3u);
    return {desc, desc + header->n_descsz};
  }
  return {};
}

}  // namespace kq::testing
