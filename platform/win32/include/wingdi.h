// GDI bitmaps as objects of the process: device-dependent bitmaps keep their pixels
// top-down, rows padded to 2 bytes (bmWidthBytes), in the depth they were made with.
// Handles are GDI handles (DeleteObject), not kernel handles.
#pragma once
#include "winnt.h"

typedef struct tagBITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  LPVOID bmBits;
} BITMAP, *PBITMAP, *LPBITMAP;

typedef struct tagBITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} BITMAPINFOHEADER, *PBITMAPINFOHEADER, *LPBITMAPINFOHEADER;

typedef struct tagRGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
} BITMAPINFO, *PBITMAPINFO, *LPBITMAPINFO;

#define BI_RGB 0L
#define BI_BITFIELDS 3L
#define BI_PNG 5L

// Bits given are rows top-down, each padded to 2 bytes; null leaves the bitmap zeroed.
WINBASEAPI HBITMAP WINAPI CreateBitmap(int nWidth, int nHeight, UINT nPlanes, UINT nBitCount,
                                       const VOID* lpBits);
// A bitmap answers a BITMAP (bmBits null); the size copied, 0 on failure.
WINBASEAPI int WINAPI GetObjectW(HGDIOBJ h, int c, LPVOID pv);
// Copies up to cb bytes of the pixels (top-down rows of bmWidthBytes); the count copied.
WINBASEAPI LONG WINAPI GetBitmapBits(HBITMAP hbit, LONG cb, LPVOID lpvBits);
WINBASEAPI BOOL WINAPI DeleteObject(HGDIOBJ ho);
