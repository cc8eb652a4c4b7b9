/*
 * Serializes an icon handle into the bytes of a one-image .ico file. GetIconInfo supplies the
 * colour and mask bitmaps, and GetObjectW gives their sizes. The code then writes the 6-byte icon
 * directory, its 16-byte entry and a 40-byte BITMAPINFOHEADER using the little-endian helpers.
 * Finally append_rows copies the colour rows and then the mask rows; the header's sizes come from
 * the same padded row length, so they match the rows written.
 */
#include "utils/icon_to_bitmap.h"

#include <memory>

namespace tyk {

namespace {

// Little-endian: 0x1234 is stored as 34 12.
void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Row length rounded up to 4 bytes.
uint32_t padded_row(const BITMAP& bm) { return (static_cast<uint32_t>(bm.bmWidthBytes) + 3) & ~3u; }
// Padded row times rows, for example 8 bytes x 32 rows = 256, which is exactly what append_rows
// emits for that bitmap.
uint32_t image_size(const BITMAP& bm) { return padded_row(bm) * static_cast<uint32_t>(bm.bmHeight); }

// The bitmap's rows from the last to the first, each padded with zeros to 4 bytes.
bool append_rows(HBITMAP bitmap, const BITMAP& bm, std::vector<uint8_t>& out) {
  const size_t row = static_cast<size_t>(bm.bmWidthBytes), rows = static_cast<size_t>(bm.bmHeight);
  std::vector<uint8_t> bits(row * rows);
  if (bits.empty() || GetBitmapBits(bitmap, static_cast<LONG>(bits.size()), bits.data()) != static_cast<LONG>(bits.size()))
    return false;
  const size_t pad = padded_row(bm) - row;
  // Counts r from rows-1 down to 0 without wrapping below zero, giving the bottom-up order a
  // positive header height stands for.
  for (size_t r = rows; r-- > 0;) {
    out.insert(out.end(), bits.begin() + static_cast<ptrdiff_t>(r * row), bits.begin() + static_cast<ptrdiff_t>((r + 1) * row));
    out.insert(out.end(), pad, 0);
  }
  return true;
}

}  // namespace

bool icon_to_bitmap(HICON icon, std::vector<uint8_t>& out) {
  ICONINFO info{};
  if (!icon || !GetIconInfo(icon, &info)) return false;
  // Both bitmaps GetIconInfo made are ours to delete, whatever happens.
  auto remove = [](HBITMAP b) {
    if (b) DeleteObject(b);
  };
  std::unique_ptr<std::remove_pointer_t<HBITMAP>, decltype(remove)> color(info.hbmColor, remove), mask(info.hbmMask, remove);
  BITMAP c{}, m{};
  if (!GetObjectW(info.hbmColor, sizeof c, &c) || !GetObjectW(info.hbmMask, sizeof m, &m)) return false;

  // Palette entries only below 8 bits per pixel: 1 plane of 4 bits gives 16, while 8 or more bits
  // give 0.
  const uint32_t colors = c.bmBitsPixel < 8 ? 1u << (c.bmPlanes * c.bmBitsPixel) : 0;
  const uint32_t bits_size = image_size(c) + image_size(m);
  put16(out, 0);  // reserved
  put16(out, 1);  // icon
  put16(out, 1);  // one image
  out.push_back(static_cast<uint8_t>(c.bmWidth));
  out.push_back(static_cast<uint8_t>(c.bmHeight));
  out.push_back(static_cast<uint8_t>(colors));
  out.push_back(0);
  put16(out, c.bmPlanes);
  put16(out, c.bmBitsPixel);
  put32(out, sizeof(BITMAPINFOHEADER) + bits_size);
  // 6 bytes of directory plus 16 of entry = 22.
  put32(out, 22);  // the image follows the directory and its one entry
  put32(out, sizeof(BITMAPINFOHEADER));
  put32(out, static_cast<uint32_t>(c.bmWidth));
  // Twice the height because the image holds the colour rows followed by the mask rows.
  put32(out, static_cast<uint32_t>(c.bmHeight) * 2);
  put16(out, c.bmPlanes);
  put16(out, c.bmBitsPixel);
  put32(out, BI_RGB);
  put32(out, bits_size);
  for (int i = 0; i < 4; ++i) put32(out, 0);
  return append_rows(info.hbmColor, c, out) && append_rows(info.hbmMask, m, out);
}

}  // namespace tyk
