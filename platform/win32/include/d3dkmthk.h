// The display driver model's kernel-mode thunks that gdi32.dll exports: an adapter opened
// by the name of its GUID_DISPLAY_DEVICE_ARRIVAL interface, queried for its type and
// memory sizes, and statistics of adapters, segments, nodes and processes by the
// adapter's LUID. Functions answer an NTSTATUS (negative: failure). Callers look them
// up at run time; an image's Windows may leave gdi32.dll or one of them out.
//
// Statistics answers whose layout changed with Windows 8 (6.2): a segment's Aperture
// flag is the 32-bit field at byte 40 of the answer from Windows 8 on and at byte 32
// before (the _V1 layout); a process segment's committed bytes are the 64-bit field at
// byte 0 from Windows 8 on and the 32-bit field at byte 4 before.
//
// Windows's declarations are those of platform/sdk_gaps, the one copy the Windows header
// check also compiles the product against; NTSTATUS, which Windows's header leaves to its
// includer, comes with them here.
#pragma once
#include <windows.h>
#include <winternl.h>
// Windows's winnt.h declares it; the gap header's declarations use it.
#ifndef EXTERN_C
#define EXTERN_C extern "C"
#endif
#include "../../sdk_gaps/d3dkmthk.h"
