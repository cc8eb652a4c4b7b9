// GDI bitmaps and USER icons as objects of this process, with real pixels.
#include <windows.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal.h"

using kq::win32::fail;

namespace {

// Common base so one table holds both bitmaps and icons; the virtual destructor lets get and
// remove tell the kinds apart with dynamic_pointer_cast.
struct GdiObject {
  virtual ~GdiObject() = default;
};

// A device-dependent bitmap: rows top-down, each padded to 2 bytes.
struct Bitmap : GdiObject {
  LONG width = 0, height = 0;
  WORD planes = 1, bpp = 1;
  // Bytes per row as make computes it, always even; bits holds row * height bytes.
  LONG row = 0;
  std::vector<BYTE> bits;

  static std::shared_ptr<Bitmap> make(LONG w, LONG h, WORD planes, WORD bpp) {
    auto b = std::make_shared<Bitmap>();
    b->width = w;
    b->height = h;
    b->planes = planes;
    b->bpp = bpp;
    // Bits per row are rounded up to 16 and then counted in bytes. Width 10 at 1 bpp gives (10 +
    // 15) / 16 * 2 = 2 bytes, and at 24 bpp (240 + 15) / 16 * 2 = 30 bytes. The 64-bit product
    // keeps large widths from overflowing.
    b->row = static_cast<LONG>(((static_cast<int64_t>(w) * bpp * planes + 15) / 16) * 2);
    b->bits.assign(static_cast<size_t>(b->row) * static_cast<size_t>(h), 0);
    return b;
  }
};

struct Icon : GdiObject {
  bool is_icon = true;
  DWORD hot_x = 0, hot_y = 0;
  std::shared_ptr<Bitmap> mask, color;  // color null: a monochrome icon (mask of twice the height)
};

struct Table {
  std::mutex mu;
  std::unordered_map<uintptr_t, std::shared_ptr<GdiObject>> objects;
  // Handle values start here and advance by 4 per object; next only grows, so a removed object's
  // value is never handed out again.
  uintptr_t next = 0x00050000;
};
Table& table() {
  // Never deleted, so the table stays usable during static destruction.
  static auto* t = new Table;
  return *t;
}

uintptr_t insert(std::shared_ptr<GdiObject> o) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  uintptr_t h = t.next;
  t.next += 4;
  t.objects.emplace(h, std::move(o));
  return h;
}

template <class T>
std::shared_ptr<T> get(const void* h) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
  // A handle of the other kind reads as missing: asking for an Icon with a bitmap's handle gives
  // null.
  return it == t.objects.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
}

template <class T>
bool remove(const void* h) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
  // Removes only an object of the asked kind, so DeleteObject cannot drop an icon and DestroyIcon
  // cannot drop a bitmap.
  if (it == t.objects.end() || !std::dynamic_pointer_cast<T>(it->second)) return false;
  t.objects.erase(it);
  return true;
}

HBITMAP handle_of(std::shared_ptr<Bitmap> b) { return reinterpret_cast<HBITMAP>(insert(std::move(b))); }

// The copy takes its own vector of bits, so icons and the bitmaps GetIconInfo hands out never
// share pixels with the caller's bitmaps.
std::shared_ptr<Bitmap> copy(const Bitmap& b) { return std::make_shared<Bitmap>(b); }

bool valid_depth(UINT bpp) { return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32; }

// Bottom-up DIB rows of `stride` bytes into the bitmap's top-down rows.
void rows_from_dib(Bitmap& b, const BYTE* dib, size_t stride) {
  // Copies the shorter of the two row widths. A 16-pixel mask has 4-byte DIB rows (32-bit aligned)
  // but 2-byte bitmap rows, so 2 bytes are copied per row.
  size_t n = std::min(stride, static_cast<size_t>(b.row));
  for (LONG y = 0; y < b.height; ++y)
    std::memcpy(&b.bits[static_cast<size_t>(y) * b.row], dib + static_cast<size_t>(b.height - 1 - y) * stride, n);
}

}  // namespace

extern "C" {

HBITMAP WINAPI CreateBitmap(int width, int height, UINT planes, UINT bpp, const VOID* bits) {
  if (width < 0 || height < 0 || planes != 1 || !valid_depth(bpp))
    return fail(ERROR_INVALID_PARAMETER, static_cast<HBITMAP>(nullptr));
  if (width == 0 || height == 0) width = height = 1, bpp = 1;  // as Windows: a 1x1 monochrome bitmap
  auto b = Bitmap::make(width, height, static_cast<WORD>(planes), static_cast<WORD>(bpp));
  // bits must hold row * height bytes in the 2-byte-padded layout; its length is not checked.
  if (bits) std::memcpy(b->bits.data(), bits, b->bits.size());
  return handle_of(std::move(b));
}

int WINAPI GetObjectW(HGDIOBJ h, int size, LPVOID out) {
  auto b = get<Bitmap>(h);
  if (!b) return fail(ERROR_INVALID_HANDLE, 0);
  // A null buffer asks only for the size.
  if (!out) return sizeof(BITMAP);
  if (size < static_cast<int>(sizeof(BITMAP))) return fail(ERROR_INVALID_PARAMETER, 0);
  BITMAP bm{};
  bm.bmType = 0;
  bm.bmWidth = b->width;
  bm.bmHeight = b->height;
  bm.bmWidthBytes = b->row;
  bm.bmPlanes = b->planes;
  bm.bmBitsPixel = b->bpp;
  // The pixels are not exposed as memory; GetBitmapBits reads them.
  bm.bmBits = nullptr;
  std::memcpy(out, &bm, sizeof bm);
  return sizeof(BITMAP);
}

LONG WINAPI GetBitmapBits(HBITMAP h, LONG cb, LPVOID out) {
  auto b = get<Bitmap>(h);
  if (!b) return fail(ERROR_INVALID_HANDLE, LONG(0));
  // A null buffer returns the whole size, row * height, as the count needed.
  if (!out) return static_cast<LONG>(b->bits.size());
  if (cb <= 0) return 0;
  size_t n = std::min(static_cast<size_t>(cb), b->bits.size());
  std::memcpy(out, b->bits.data(), n);
  return static_cast<LONG>(n);
}

BOOL WINAPI DeleteObject(HGDIOBJ h) { return remove<Bitmap>(h) ? TRUE : fail(ERROR_INVALID_HANDLE); }

HICON WINAPI CreateIconIndirect(PICONINFO ii) {
  if (!ii) return fail(ERROR_INVALID_PARAMETER, static_cast<HICON>(nullptr));
  auto mask = get<Bitmap>(ii->hbmMask);
  // hbmColor may be null for a monochrome icon, but a non-null handle that names no bitmap is
  // rejected on the next line.
  auto color = ii->hbmColor ? get<Bitmap>(ii->hbmColor) : nullptr;
  if (!mask || (ii->hbmColor && !color)) return fail(ERROR_INVALID_PARAMETER, static_cast<HICON>(nullptr));
  if (color && (mask->width != color->width || mask->height != color->height))
    return fail(ERROR_INVALID_PARAMETER, static_cast<HICON>(nullptr));
  auto icon = std::make_shared<Icon>();
  icon->is_icon = ii->fIcon != FALSE;
  icon->mask = copy(*mask);
  icon->color = color ? copy(*color) : nullptr;
  // Without a colour bitmap the mask stacks two halves, so the image is half its height: a 32x64
  // mask gives h 32.
  LONG h = color ? color->height : mask->height / 2;
  // Icons always take the centre as hot spot, (16, 16) for a 32x32 icon; cursors keep the
  // caller's.
  icon->hot_x = icon->is_icon ? static_cast<DWORD>(mask->width / 2) : ii->xHotspot;
  icon->hot_y = icon->is_icon ? static_cast<DWORD>(h / 2) : ii->yHotspot;
  return reinterpret_cast<HICON>(insert(std::move(icon)));
}

HICON WINAPI CreateIconFromResourceEx(PBYTE res, DWORD size, BOOL is_icon, DWORD, int, int, UINT) {
  const HICON none = nullptr;
  if (!res) return fail(ERROR_INVALID_PARAMETER, none);
  DWORD hot_x = 0, hot_y = 0;
  if (!is_icon) {  // a cursor resource starts with its hot spot
    if (size < 4) return fail(ERROR_INVALID_DATA, none);
    // Two little-endian 16-bit values; the rest of the resource is read after these 4 bytes.
    hot_x = static_cast<DWORD>(res[0] | res[1] << 8);
    hot_y = static_cast<DWORD>(res[2] | res[3] << 8);
    res += 4;
    size -= 4;
  }
  BITMAPINFOHEADER bi;
  if (size < sizeof bi) return fail(ERROR_INVALID_DATA, none);
  std::memcpy(&bi, res, sizeof bi);
  // Checking biSize against size keeps the palette offset inside the data. Odd heights are refused
  // because the height counts both the XOR image and the AND mask.
  if (bi.biSize < sizeof bi || bi.biWidth <= 0 || bi.biHeight <= 0 || bi.biHeight % 2 || bi.biPlanes != 1 ||
      !valid_depth(bi.biBitCount) || bi.biCompression != BI_RGB || bi.biSize > size)
    return fail(ERROR_INVALID_DATA, none);
  LONG w = bi.biWidth, h = bi.biHeight / 2;
  // Palette entries exist only up to 8 bpp: biClrUsed when set, else 2^bpp. At 4 bpp that is 16
  // entries, 64 bytes of RGBQUAD.
  size_t colors = bi.biBitCount <= 8 ? (bi.biClrUsed ? bi.biClrUsed : (1u << bi.biBitCount)) : 0;
  // DIB rows are padded to 32 bits. Width 16 at 4 bpp gives (64 + 31) / 32 * 4 = 8 bytes, and the
  // 1 bpp AND row gives (16 + 31) / 32 * 4 = 4.
  size_t xor_stride = ((static_cast<size_t>(w) * bi.biBitCount + 31) / 32) * 4;
  size_t and_stride = ((static_cast<size_t>(w) + 31) / 32) * 4;
  size_t xor_at = bi.biSize + colors * sizeof(RGBQUAD);
  size_t and_at = xor_at + xor_stride * static_cast<size_t>(h);
  // The whole AND mask must end inside size before any row is read.
  if (colors > 256 || and_at + and_stride * static_cast<size_t>(h) > size) return fail(ERROR_INVALID_DATA, none);
  auto icon = std::make_shared<Icon>();
  icon->is_icon = is_icon != FALSE;
  // The colour image and the mask each have the half height h.
  icon->color = Bitmap::make(w, h, 1, bi.biBitCount);
  rows_from_dib(*icon->color, res + xor_at, xor_stride);
  icon->mask = Bitmap::make(w, h, 1, 1);
  rows_from_dib(*icon->mask, res + and_at, and_stride);
  icon->hot_x = is_icon ? static_cast<DWORD>(w / 2) : hot_x;
  icon->hot_y = is_icon ? static_cast<DWORD>(h / 2) : hot_y;
  return reinterpret_cast<HICON>(insert(std::move(icon)));
}

BOOL WINAPI GetIconInfo(HICON h, PICONINFO ii) {
  auto icon = get<Icon>(h);
  if (!icon) return fail(ERROR_INVALID_ICON_HANDLE);
  if (!ii) return fail(ERROR_INVALID_PARAMETER);
  ii->fIcon = icon->is_icon ? TRUE : FALSE;
  ii->xHotspot = icon->hot_x;
  ii->yHotspot = icon->hot_y;
  // The caller gets fresh copies under new handles, owns them and frees them with DeleteObject;
  // the icon itself is left intact.
  ii->hbmMask = handle_of(copy(*icon->mask));
  ii->hbmColor = icon->color ? handle_of(copy(*icon->color)) : nullptr;
  return TRUE;
}

BOOL WINAPI DestroyIcon(HICON h) { return remove<Icon>(h) ? TRUE : fail(ERROR_INVALID_ICON_HANDLE); }

}  // extern "C"
