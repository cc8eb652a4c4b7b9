#include "image_headers.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

namespace kq::win32 {

namespace {

constexpr WORD kMachineAmd64 = 0x8664;
constexpr DWORD kCodeViewSignature = 0x53445352;  // "RSDS"

// The CodeView record ahead of its zero-terminated path.
struct CodeViewHeader {
  DWORD signature;
  GUID guid;
  DWORD age;
};

size_t align_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// The main program's NT_GNU_BUILD_ID note, empty when it has none.
std::vector<BYTE> build_id() {
  std::vector<BYTE> id;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* out = static_cast<std::vector<BYTE>*>(data);
        for (int i = 0; i < info->dlpi_phnum && out->empty(); ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_NOTE) continue;
          const size_t align = ph.p_align == 8 ? 8 : 4;
          const auto* at = reinterpret_cast<const BYTE*>(info->dlpi_addr + ph.p_vaddr);
          const BYTE* end = at + ph.p_memsz;
          while (at + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
            const BYTE* name = at + sizeof(ElfW(Nhdr));
            const BYTE* desc = name + align_up(note->n_namesz, align);
            if (desc + note->n_descsz > end) break;
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
              out->assign(desc, desc + note->n_descsz);
              break;
            }
            at = desc + align_up(note->n_descsz, align);
          }
        }
        return 1;  // the first object is the main program
      },
      &id);
  return id;
}

HMODULE build_image() {
  const std::vector<BYTE> id = build_id();
  std::error_code ec;
  const std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();

  const size_t nt_at = sizeof(IMAGE_DOS_HEADER);
  const size_t debug_at = align_up(nt_at + sizeof(IMAGE_NT_HEADERS), 8);
  const size_t record_at = debug_at + sizeof(IMAGE_DEBUG_DIRECTORY);
  const size_t record_size = sizeof(CodeViewHeader) + path.size() + 1;
  const size_t total = id.empty() ? debug_at : align_up(record_at + record_size, 16);

  // Kept for the life of the process, as a mapped image's headers are.
  auto* base = static_cast<BYTE*>(::operator new(total, std::align_val_t(64)));
  std::memset(base, 0, total);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  dos->e_magic = IMAGE_DOS_SIGNATURE;
  dos->e_lfanew = static_cast<LONG>(nt_at);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + nt_at);
  nt->Signature = IMAGE_NT_SIGNATURE;
  nt->FileHeader.Machine = kMachineAmd64;
  nt->FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER);
  nt->FileHeader.Characteristics = IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_LARGE_ADDRESS_AWARE;
  IMAGE_OPTIONAL_HEADER& opt = nt->OptionalHeader;
  opt.Magic = IMAGE_NT_OPTIONAL_HDR_MAGIC;
  opt.ImageBase = reinterpret_cast<ULONGLONG>(base);
  opt.SizeOfImage = static_cast<DWORD>(total);
  opt.SizeOfHeaders = static_cast<DWORD>(total);
  opt.Subsystem = IMAGE_SUBSYSTEM_WINDOWS_CUI;
  opt.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
  if (!id.empty()) {
    opt.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG] = {static_cast<DWORD>(debug_at), sizeof(IMAGE_DEBUG_DIRECTORY)};
    auto* debug = reinterpret_cast<IMAGE_DEBUG_DIRECTORY*>(base + debug_at);
    debug->Type = IMAGE_DEBUG_TYPE_CODEVIEW;
    debug->SizeOfData = static_cast<DWORD>(record_size);
    debug->AddressOfRawData = static_cast<DWORD>(record_at);
    debug->PointerToRawData = static_cast<DWORD>(record_at);
    auto* record = reinterpret_cast<CodeViewHeader*>(base + record_at);
    record->signature = kCodeViewSignature;
    std::memcpy(&record->guid, id.data(), std::min(id.size(), sizeof(GUID)));
    record->age = 1;
    std::memcpy(base + record_at + sizeof(CodeViewHeader), path.c_str(), path.size() + 1);
  }
  return reinterpret_cast<HMODULE>(base);
}

}  // namespace

HMODULE executable_image() {
  static const HMODULE image = build_image();
  return image;
}

void* host_module(HMODULE module) {
  static void* const program = dlopen(nullptr, RTLD_NOW);
  return module == executable_image() ? program : reinterpret_cast<void*>(module);
}

}  // namespace kq::win32
