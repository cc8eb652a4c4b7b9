// ExtractIconExW over icon files: the directory of a .ico file, the image nearest each of
// the two sizes, made into icons by CreateIconFromResourceEx.
#include <shellapi.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal.h"

using kq::win32::fail;

namespace {

// The icon directory is a 6-byte header (reserved, type, count) followed by 16-byte entries.
constexpr size_t kDirectorySize = 6;
constexpr size_t kEntrySize = 16;
constexpr int kLarge = 32;
constexpr int kSmall = 16;

struct image_entry {
  int width;
  int height;
  WORD bit_count;
  DWORD size;
  DWORD offset;
};

// Little-endian reads of 16 and 32 bits.
uint16_t u16(const BYTE* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32(const BYTE* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | uint32_t{p[3]} << 24; }

// The whole file; false with the last error when it cannot be read.
bool read_file(LPCWSTR path, std::vector<BYTE>& bytes) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  // Files of 64 MiB or more are refused.
  bool ok = GetFileSizeEx(file, &size) && size.QuadPart < (64 << 20);
  if (ok) {
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    // An empty file succeeds without a read; icon_images then finds no images in it.
    ok = bytes.empty() || (ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) &&
                           read == bytes.size());
  }
  // The error is taken before CloseHandle can replace it. A failure that set no error is reported
  // as ERROR_READ_FAULT.
  DWORD error = GetLastError();
  CloseHandle(file);
  if (!ok) SetLastError(error ? error : ERROR_READ_FAULT);
  return ok;
}

// The BMP images of an icon file; none for a file that is no icon file.
std::vector<image_entry> icon_images(const std::vector<BYTE>& bytes) {
  std::vector<image_entry> images;
  if (bytes.size() < kDirectorySize || u16(&bytes[0]) != 0 || u16(&bytes[2]) != 1) return images;
  size_t count = u16(&bytes[4]);
  // For example, a count of 3 needs at least 6 + 3 × 16 = 54 bytes.
  if (count == 0 || kDirectorySize + count * kEntrySize > bytes.size()) return images;
  for (size_t i = 0; i < count; ++i) {
    const BYTE* e = &bytes[kDirectorySize + i * kEntrySize];
    // A width or height byte of 0 means 256. The bit count is at entry offset 6, the data size at
    // 8, and the data offset at 12.
    image_entry image{e[0] ? e[0] : 256, e[1] ? e[1] : 256, u16(e + 6), u32(e + 8), u32(e + 12)};
    // The check subtracts rather than adding offset and size, so it cannot overflow. Images under
    // 8 bytes are skipped, which also keeps the 4-byte PNG compare inside the data.
    if (image.offset > bytes.size() || image.size > bytes.size() - image.offset || image.size < 8) continue;
    static const BYTE png[] = {0x89, 'P', 'N', 'G'};
    // PNG images are skipped; only BMP data reaches CreateIconFromResourceEx.
    if (std::memcmp(&bytes[image.offset], png, sizeof png) == 0) continue;
    images.push_back(image);
  }
  return images;
}

// The image nearest the size (then the deepest colours); null when none.
const image_entry* nearest(const std::vector<image_entry>& images, int size) {
  const image_entry* best = nullptr;
  for (const auto& image : images) {
    if (!best) {
      best = &image;
      continue;
    }
    // Only the width is compared. For size 24, images of 16 and 32 are both 8 away, so the greater
    // bit count wins; on a full tie the earlier entry stays.
    int distance = std::abs(image.width - size), best_distance = std::abs(best->width - size);
    if (distance < best_distance || (distance == best_distance && image.bit_count > best->bit_count)) best = &image;
  }
  return best;
}

HICON make_icon(const std::vector<BYTE>& bytes, const image_entry* image, int size) {
  if (!image) return nullptr;
  return CreateIconFromResourceEx(const_cast<BYTE*>(&bytes[image->offset]), image->size, TRUE, 0x00030000, size, size,
                                  LR_DEFAULTCOLOR);
}

}  // namespace

extern "C" {

UINT WINAPI ExtractIconExW(LPCWSTR file, int index, HICON* large, HICON* small, UINT count) {
  if (!file || !*file) return fail(ERROR_INVALID_PARAMETER, 0u);
  std::vector<BYTE> bytes;
  if (!read_file(file, bytes)) return 0;
  std::vector<image_entry> images = icon_images(bytes);
  // A file counts as one icon however many images it holds.
  UINT icons = images.empty() ? 0 : 1;
  // Index -1 with no output arrays asks only for the count.
  if (index == -1 && !large && !small) return icons;
  // Index 0 is the only icon a file has.
  if (index != 0 || icons == 0 || count == 0) return 0;
  HICON made_large = large ? make_icon(bytes, nearest(images, kLarge), kLarge) : nullptr;
  HICON made_small = small ? make_icon(bytes, nearest(images, kSmall), kSmall) : nullptr;
  if (large) large[0] = made_large;
  if (small) small[0] = made_small;
  // Returns 1 when either icon was made, even if the other one failed.
  return made_large || made_small ? 1 : 0;
}

}  // extern "C"
