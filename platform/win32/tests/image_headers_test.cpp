// The executable's module handle is its image base: Windows code reads the image headers
// there, the debug directory's CodeView record naming the build.
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kq/testing/build_id.h"
#include "kq/testing/machine_test.h"

namespace kq::testing {
namespace {

// An address inside this program.
void kq_image_marker() {}

TEST(ImageHeadersTest, DebugDirectoryCarriesTheBuildId) {
  // GetModuleHandleW(nullptr) gives the executable's base address, so the DOS header and, at
  // e_lfanew from it, the NT headers can be read in place.
  const auto* base = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  ASSERT_EQ(nt->Signature, static_cast<DWORD>(IMAGE_NT_SIGNATURE));
  EXPECT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR_MAGIC);
  EXPECT_EQ(nt->OptionalHeader.ImageBase, reinterpret_cast<ULONGLONG>(base));
  // The debug slot must exist in the data directory array before it is indexed.
  ASSERT_GT(nt->OptionalHeader.NumberOfRvaAndSizes, static_cast<DWORD>(IMAGE_DIRECTORY_ENTRY_DEBUG));

  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
  // Exactly one IMAGE_DEBUG_DIRECTORY entry is expected. AddressOfRawData below is an offset from
  // the base.
  ASSERT_EQ(dir.Size, sizeof(IMAGE_DEBUG_DIRECTORY));
  const auto* entry = reinterpret_cast<const IMAGE_DEBUG_DIRECTORY*>(base + dir.VirtualAddress);
  EXPECT_EQ(entry->Type, static_cast<DWORD>(IMAGE_DEBUG_TYPE_CODEVIEW));
  const BYTE* record = base + entry->AddressOfRawData;
  // CodeView RSDS layout: 4-byte signature, 16-byte GUID at +4, 4-byte age at +20, then the
  // NUL-terminated path at +24.
  EXPECT_EQ(std::memcmp(record, "RSDS", 4), 0);

  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::vector<unsigned char> id = build_id_of(exe);
  ASSERT_GE(id.size(), 16u);
  // The GUID bytes must equal the first 16 bytes of the host file's build id.
  EXPECT_EQ(std::vector<unsigned char>(record + 4, record + 20), std::vector<unsigned char>(id.begin(), id.begin() + 16));
  DWORD age;
  std::memcpy(&age, record + 20, 4);
  EXPECT_EQ(age, 1u);
  const char* path = reinterpret_cast<const char*>(record + 24);
  EXPECT_EQ(path, exe);
  // The data size is 24 header bytes plus the path and its terminator.
  EXPECT_EQ(entry->SizeOfData, 24 + exe.size() + 1);

  // The handle is still the module's for every other use.
  wchar_t name[MAX_PATH];
  EXPECT_GT(GetModuleFileNameW(GetModuleHandleW(nullptr), name, MAX_PATH), 0u);
  HMODULE from_address = nullptr;
  // UNCHANGED_REFCOUNT looks the module up by an address inside it without taking a reference, so
  // nothing has to be freed afterwards.
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 reinterpret_cast<LPCWSTR>(&kq_image_marker), &from_address));
  EXPECT_EQ(from_address, GetModuleHandleW(nullptr));
}

class ImageProbeTest : public MachineTest {};

TEST_F(ImageProbeTest, ProgramWithoutBuildIdHasNoDebugRecord) {
  std::string output;
  // The probe program has no build id. Its debug directory size prints as 0, yet GetProcAddress on
  // its module handle still finds its export.
  ASSERT_EQ(run_tool("kq_image_probe", &output), 0) << output;
  EXPECT_EQ(output, "debug directory 0, export found\n");
}

}  // namespace
}  // namespace kq::testing
