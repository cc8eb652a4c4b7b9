/*
 * Converts GUIDs to and from their braced text through the COM string helpers.
 */
#include "guid_text.h"

#include <objbase.h>

std::wstring GuidToText(const GUID& guid) {
  wchar_t text[40];
  if (StringFromGUID2(guid, text, 40) == 0) return {};
  return text;
}

bool GuidFromText(const std::wstring& text, GUID& guid) {
  GUID parsed;
  if (FAILED(CLSIDFromString(text.c_str(), &parsed))) return false;
  guid = parsed;
  return true;
}
