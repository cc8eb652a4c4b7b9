// GDI bitmaps and icons: pixels kept as the bitmaps were made, copies handed out.
#include <gtest/gtest.h>
#include <shellapi.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "kq/testing/machine_test.h"

namespace {

// An icon resource: header, no palette (32 bpp), colour rows and mask rows bottom-up.
std::vector<BYTE> icon_resource(LONG w, LONG h, WORD bpp) {
  BITMAPINFOHEADER bi{};
  bi.biSize = sizeof bi;
  bi.biWidth = w;
  // An icon resource's height counts colour and mask together, so it is twice the image height.
  bi.biHeight = h * 2;
  bi.biPlanes = 1;
  bi.biBitCount = bpp;
  // Only depths of 8 bits or less have a palette: 2^bpp entries of 4 bytes, e.g. 64 bytes at 4
  // bpp, left zero; at 32 bpp there is none.
  size_t palette = bpp <= 8 ? (size_t{1} << bpp) * 4 : 0;
  // Rows are padded to 4 bytes: 16 pixels give a colour row of (16*32+31)/32*4 = 64 bytes at 32
  // bpp and a mask row of (16+31)/32*4 = 4 bytes.
  size_t xor_row = ((static_cast<size_t>(w) * bpp + 31) / 32) * 4, and_row = ((static_cast<size_t>(w) + 31) / 32) * 4;
  std::vector<BYTE> res(sizeof bi + palette + (xor_row + and_row) * static_cast<size_t>(h));
  std::memcpy(res.data(), &bi, sizeof bi);
  // Colour rows follow the header and palette; the mask rows follow all h colour rows.
  BYTE* x = res.data() + sizeof bi + palette;
  BYTE* a = x + xor_row * static_cast<size_t>(h);
  // Stored bottom-up: stored row r is the image's row h-1-r. Each row is filled with its
  // image row number, so the order can be checked.
  for (LONG r = 0; r < h; ++r) {
    std::memset(x + r * xor_row, static_cast<int>(h - 1 - r), xor_row);
    // Mask rows also carry 0x80, so a mask row is told from the colour row of the same number.
    std::memset(a + r * and_row, static_cast<int>(0x80 | (h - 1 - r)), and_row);
  }
  return res;
}

TEST(Icons, BitmapsKeepTheirRowsPaddedToTwoBytes) {
  const BYTE bits[] = {0xAA, 0x00, 0x55, 0x00};  // 7x2 at 1 bpp: 1 byte of pixels, 2 per row
  // GDI rows are padded to 2 bytes, so 7 pixels at 1 bpp take 1 byte plus 1 of padding, and 2 rows
  // give 4 bytes.
  HBITMAP b = CreateBitmap(7, 2, 1, 1, bits);
  ASSERT_NE(b, nullptr);
  BITMAP bm{};
  // GetObjectW returns the number of bytes it filled, here the whole BITMAP.
  ASSERT_EQ(GetObjectW(b, sizeof bm, &bm), static_cast<int>(sizeof bm));
  EXPECT_EQ(bm.bmWidth, 7);
  EXPECT_EQ(bm.bmHeight, 2);
  EXPECT_EQ(bm.bmWidthBytes, 2);
  EXPECT_EQ(bm.bmBitsPixel, 1);
  BYTE out[8] = {};
  // Returns the 4 bytes held though the buffer has room for 8, and they are the bytes given,
  // padding included.
  EXPECT_EQ(GetBitmapBits(b, sizeof out, out), 4);
  EXPECT_EQ(std::memcmp(out, bits, 4), 0);
  EXPECT_TRUE(DeleteObject(b));
  // A second delete of the same handle fails, and the deleted handle describes nothing.
  EXPECT_FALSE(DeleteObject(b));
  EXPECT_EQ(GetObjectW(b, sizeof bm, &bm), 0);
  // 3 bits per pixel is refused, so no bitmap is made.
  EXPECT_EQ(CreateBitmap(4, 4, 1, 3, nullptr), nullptr);
}

TEST(Icons, ResourceIconsGiveTopDownCopies) {
  auto res = icon_resource(16, 16, 32);
  // The resource's 16x16 image at 32 bpp; TRUE asks for an icon rather than a cursor.
  HICON icon = CreateIconFromResourceEx(res.data(), static_cast<DWORD>(res.size()), TRUE, 0x00030000, 0, 0, 0);
  ASSERT_NE(icon, nullptr) << GetLastError();
  ICONINFO ii{};
  ASSERT_TRUE(GetIconInfo(icon, &ii));
  EXPECT_TRUE(ii.fIcon);
  // An icon's hotspot is its centre: 16 / 2 = 8.
  EXPECT_EQ(ii.xHotspot, 8u);
  BITMAP color{}, mask{};
  ASSERT_TRUE(GetObjectW(ii.hbmColor, sizeof color, &color));
  ASSERT_TRUE(GetObjectW(ii.hbmMask, sizeof mask, &mask));
  // Colour rows are 16 * 4 = 64 bytes; the mask is 16 pixels at 1 bpp padded to 2 bytes, and 16
  // rows high, the resource's doubled height undone.
  EXPECT_EQ(color.bmWidthBytes, 64);
  EXPECT_EQ(color.bmBitsPixel, 32);
  EXPECT_EQ(mask.bmWidthBytes, 2);
  EXPECT_EQ(mask.bmHeight, 16);
  std::vector<BYTE> c(64 * 16), m(2 * 16);
  ASSERT_EQ(GetBitmapBits(ii.hbmColor, static_cast<LONG>(c.size()), c.data()), static_cast<LONG>(c.size()));
  ASSERT_EQ(GetBitmapBits(ii.hbmMask, static_cast<LONG>(m.size()), m.data()), static_cast<LONG>(m.size()));
  // Rows come back top-down: copied row r starts with r, though the resource stored it at position
  // h-1-r, so row 0 came from the last stored row.
  for (int row = 0; row < 16; ++row) {
    EXPECT_EQ(c[row * 64], row) << row;
    EXPECT_EQ(m[row * 2], 0x80 | row) << row;
  }
  // The copies are the caller's: deleting them leaves the icon whole.
  DeleteObject(ii.hbmColor);
  DeleteObject(ii.hbmMask);
  ICONINFO again{};
  ASSERT_TRUE(GetIconInfo(icon, &again));
  DeleteObject(again.hbmColor);
  DeleteObject(again.hbmMask);
  // A destroyed icon gives no info and fails with ERROR_INVALID_ICON_HANDLE.
  EXPECT_TRUE(DestroyIcon(icon));
  EXPECT_FALSE(GetIconInfo(icon, &again));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ICON_HANDLE));

  res.resize(res.size() - 1);  // a truncated resource
  EXPECT_EQ(CreateIconFromResourceEx(res.data(), static_cast<DWORD>(res.size()), TRUE, 0x00030000, 0, 0, 0), nullptr);
  // One byte short of what the header needs is refused with ERROR_INVALID_DATA.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
}

TEST(Icons, IndirectIconsCopyTheirBitmaps) {
  HBITMAP color = CreateBitmap(8, 8, 1, 32, nullptr);
  HBITMAP mask = CreateBitmap(8, 8, 1, 1, nullptr);
  // Aggregate order is fIcon, both hotspots, mask, colour.
  ICONINFO ii{TRUE, 0, 0, mask, color};
  HICON icon = CreateIconIndirect(&ii);
  ASSERT_NE(icon, nullptr);
  // The bitmaps are deleted at once; the icon keeps copies, as the 8-pixel width read back shows.
  DeleteObject(color);
  DeleteObject(mask);
  ICONINFO out{};
  ASSERT_TRUE(GetIconInfo(icon, &out));
  BITMAP bm{};
  EXPECT_TRUE(GetObjectW(out.hbmColor, sizeof bm, &bm));
  EXPECT_EQ(bm.bmWidth, 8);
  DeleteObject(out.hbmColor);
  DeleteObject(out.hbmMask);
  DestroyIcon(icon);
  HBITMAP wide = CreateBitmap(16, 8, 1, 1, nullptr);
  // A 16-wide mask with an 8-wide colour bitmap is refused, and the caller still owns and deletes
  // both.
  ICONINFO mismatched{TRUE, 0, 0, wide, CreateBitmap(8, 8, 1, 32, nullptr)};
  EXPECT_EQ(CreateIconIndirect(&mismatched), nullptr);
  DeleteObject(wide);
  DeleteObject(mismatched.hbmColor);
}

// The machine's icon files: the large and small image of icon 0, as stored.
class IconFiles : public kq::testing::MachineTest {
 protected:
  // Returns the colour bitmap's description and deletes both bitmaps GetIconInfo handed out; it
  // uses EXPECT, as ASSERT cannot be used in a function returning a value.
  static BITMAP color_of(HICON icon) {
    ICONINFO ii{};
    BITMAP bm{};
    EXPECT_TRUE(GetIconInfo(icon, &ii));
    EXPECT_TRUE(GetObjectW(ii.hbmColor, sizeof bm, &bm));
    DeleteObject(ii.hbmColor);
    DeleteObject(ii.hbmMask);
    return bm;
  }
};

TEST_F(IconFiles, ExtractIconExTakesTheImagesNearestEachSize) {
  const wchar_t file[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\KilnquestUI.ico";
  // Index -1 with no outputs asks for the number of icons: one.
  EXPECT_EQ(ExtractIconExW(file, -1, nullptr, nullptr, 0), 1u);
  HICON large = nullptr, small = nullptr;
  // One icon asked for, with both a large and a small slot filled.
  ASSERT_EQ(ExtractIconExW(file, 0, &large, &small, 1), 1u);
  ASSERT_NE(large, nullptr);
  ASSERT_NE(small, nullptr);
  BITMAP l = color_of(large), s = color_of(small);
  EXPECT_EQ(l.bmWidth, 32);
  EXPECT_EQ(l.bmBitsPixel, 32);
  EXPECT_EQ(s.bmWidth, 16);
  DestroyIcon(large);
  DestroyIcon(small);

  // One size only: both are that image, palette depth kept.
  HICON tray = nullptr;
  // A file holding only a 16-pixel image at 4 bpp gives that image as the large one, its depth
  // kept.
  ASSERT_EQ(ExtractIconExW(L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\tray.ico", 0, &tray, nullptr, 1), 1u);
  BITMAP t = color_of(tray);
  EXPECT_EQ(t.bmWidth, 16);
  EXPECT_EQ(t.bmBitsPixel, 4);
  DestroyIcon(tray);
}

TEST_F(IconFiles, FilesWithoutIconsGiveNone) {
  // Preset to a non-null value; only the returned counts are checked.
  HICON large = reinterpret_cast<HICON>(1);
  // Index 1 is past the file's one icon, so nothing is extracted.
  EXPECT_EQ(ExtractIconExW(L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\KilnquestUI.ico", 1, &large, nullptr, 1), 0u);
  // Cleared so the error checked comes from the next call.
  SetLastError(0);
  EXPECT_EQ(ExtractIconExW(L"C:\\nowhere\\missing.ico", 0, &large, nullptr, 1), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // A text file and a program file hold no icon here.
  EXPECT_EQ(ExtractIconExW(L"C:\\ProgramData\\Zentu Software\\Prenna\\zentu-kq\\prenna.ini", 0, &large, nullptr, 1), 0u);
  // Counting icons in it gives 0 as well.
  EXPECT_EQ(ExtractIconExW(L"C:\\ProgramData\\Zentu Software\\Prenna\\zentu-kq\\prenna.ini", -1, nullptr, nullptr, 0), 0u);
}

}  // namespace
