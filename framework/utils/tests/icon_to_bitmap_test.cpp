// Icons as .ico file images.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "utils/icon_to_bitmap.h"

namespace {

// A resource whose colour rows and mask rows are filled with their bottom-up row
// number, so the image can be compared with it.
std::vector<BYTE> resource(LONG w, LONG h, WORD bpp, std::vector<BYTE>* rows) {
  BITMAPINFOHEADER bi{};
  bi.biSize = sizeof bi;
  bi.biWidth = w;
  // The height covers both the colour half and the mask half of the icon, so it is twice the image
  // height.
  bi.biHeight = h * 2;
  bi.biPlanes = 1;
  bi.biBitCount = bpp;
  // The palette has 4 bytes per colour for depths up to 8: at 4 bpp that is 16 × 4 = 64 zeroed
  // bytes, and at 32 bpp there is none.
  size_t palette = bpp <= 8 ? (size_t{1} << bpp) * 4 : 0;
  // Rows are padded to 4-byte multiples: at 16 px and 4 bpp a colour row is (64+31)/32×4 = 8 bytes
  // and a mask row is (16+31)/32×4 = 4 bytes.
  size_t xor_row = ((static_cast<size_t>(w) * bpp + 31) / 32) * 4, and_row = ((static_cast<size_t>(w) + 31) / 32) * 4;
  std::vector<BYTE> res(sizeof bi + palette);
  std::memcpy(res.data(), &bi, sizeof bi);
  rows->clear();
  for (LONG r = 0; r < h; ++r) rows->insert(rows->end(), xor_row, static_cast<BYTE>(r + 1));
  // Mask bytes start at 0x80, so they never equal a colour byte (r+1) when both are compared with
  // the image.
  for (LONG r = 0; r < h; ++r) rows->insert(rows->end(), and_row, static_cast<BYTE>(0x80 + r));
  res.insert(res.end(), rows->begin(), rows->end());
  return res;
}

uint32_t u32(const std::vector<uint8_t>& v, size_t at) {
  // The last byte is widened before the shift by 24 so the top bit does not go into a signed int.
  return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}

TEST(IconToBitmap, ThirtyTwoBitIconMakesAnIcoImage) {
  std::vector<BYTE> rows;
  auto res = resource(32, 32, 32, &rows);
  HICON icon = CreateIconFromResourceEx(res.data(), static_cast<DWORD>(res.size()), TRUE, 0x00030000, 0, 0, 0);
  ASSERT_NE(icon, nullptr);
  std::vector<uint8_t> out;
  ASSERT_TRUE(tyk::icon_to_bitmap(icon, out));
  // The size is a 6-byte header plus a 16-byte directory entry (22), a 40-byte header, 32×32×4 =
  // 4096 colour bytes and 32 mask rows of 4 bytes.
  ASSERT_EQ(out.size(), 22u + 40u + 4096u + 128u);
  // The directory holds type 1 and one image of 32×32, with 0 colours, 1 plane and 32 bits.
  const uint8_t directory[] = {0, 0, 1, 0, 1, 0, 32, 32, 0, 0, 1, 0, 32, 0};
  EXPECT_EQ(std::memcmp(out.data(), directory, sizeof directory), 0);
  EXPECT_EQ(u32(out, 14), 40u + 4096u + 128u);
  EXPECT_EQ(u32(out, 18), 22u);
  EXPECT_EQ(u32(out, 22), 40u);
  EXPECT_EQ(u32(out, 26), 32u);
  EXPECT_EQ(u32(out, 30), 64u);  // twice the height
  // The image size field holds the colour bytes plus the mask bytes.
  EXPECT_EQ(u32(out, 42), 4096u + 128u);
  // Bottom row first, as the resource stores them.
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 62, out.end()), rows);
  DestroyIcon(icon);
}

TEST(IconToBitmap, SmallDepthsCountColoursAndPadRows) {
  std::vector<BYTE> rows;
  auto res = resource(16, 16, 4, &rows);
  HICON icon = CreateIconFromResourceEx(res.data(), static_cast<DWORD>(res.size()), TRUE, 0x00030000, 0, 0, 0);
  ASSERT_NE(icon, nullptr);
  std::vector<uint8_t> out;
  ASSERT_TRUE(tyk::icon_to_bitmap(icon, out));
  // Byte 8 of the file is the entry's colour count, 2^4 = 16.
  EXPECT_EQ(out[8], 16);  // 2^4 colours
  // Colour rows of 8 bytes, mask rows of 2 bytes padded to 4.
  ASSERT_EQ(out.size(), 22u + 40u + 16u * 8u + 16u * 4u);
  for (int r = 0; r < 16; ++r) {
    const uint8_t* mask = out.data() + 62 + 128 + r * 4;
    EXPECT_EQ(mask[0], 0x80 + r);
    EXPECT_EQ(mask[1], 0x80 + r);
    // The resource filled all four mask bytes of each row, but only the two covering 16 pixels
    // carry over, and the padding comes back zero.
    EXPECT_EQ(mask[2], 0);
    EXPECT_EQ(mask[3], 0);
  }
  DestroyIcon(icon);
}

TEST(IconToBitmap, UnreadableIcons) {
  std::vector<uint8_t> out;
  EXPECT_FALSE(tyk::icon_to_bitmap(nullptr, out));
  // A monochrome icon has no colour bitmap.
  HBITMAP mask = CreateBitmap(16, 32, 1, 1, nullptr);
  // The icon has a mask of 16×32 and no colour bitmap.
  ICONINFO ii{TRUE, 0, 0, mask, nullptr};
  HICON mono = CreateIconIndirect(&ii);
  ASSERT_NE(mono, nullptr);
  EXPECT_FALSE(tyk::icon_to_bitmap(mono, out));
  // A failed conversion leaves the output empty.
  EXPECT_TRUE(out.empty());
  DeleteObject(mask);
  DestroyIcon(mono);
}

}  // namespace
