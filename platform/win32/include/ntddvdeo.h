// The video port's controls that programs send to the display panel "\\.\LCD".
#pragma once
#include "winnt.h"
#include "winioctl.h"

#define FILE_DEVICE_VIDEO 0x00000023

// Out: DISPLAY_BRIGHTNESS, the panel's brightness now for AC and DC and which of them is
// in force (the policy of the present power source).
#define IOCTL_VIDEO_QUERY_DISPLAY_BRIGHTNESS CTL_CODE(FILE_DEVICE_VIDEO, 0x126, METHOD_BUFFERED, FILE_ANY_ACCESS)

#define DISPLAYPOLICY_AC 0x00000001
#define DISPLAYPOLICY_DC 0x00000002
#define DISPLAYPOLICY_BOTH 0x00000003

typedef struct _DISPLAY_BRIGHTNESS {
  UCHAR ucDisplayPolicy;
  UCHAR ucACBrightness;  // percent
  UCHAR ucDCBrightness;
} DISPLAY_BRIGHTNESS, *PDISPLAY_BRIGHTNESS;
