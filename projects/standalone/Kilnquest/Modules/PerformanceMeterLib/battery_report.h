// The battery report of powercfg and the text form of battery durations: hours
// unpadded, minutes and seconds in two digits ("5:07:09").
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace PerfMeter {

// "battery-report.html", directly in the product's persistent data folder.
std::wstring BatteryReportPath();

// Starts powercfg /batteryreport hidden, with `folder` as its current directory. `pi`
// receives the process (its thread handle already closed); zeroed when powercfg does
// not start.
void executePowercfgExe(const std::wstring& folder, PROCESS_INFORMATION& pi);

// "h:mm:ss", "mm:ss" or "ss" into seconds; each part read as atoi reads it (0 when it
// has no digits); parts after the third are ignored.
int64_t ParseTimeText(const std::string& text);
std::wstring FormatTimeText(int64_t seconds);
// The parts between separators, empty ones included, none after a trailing separator;
// an empty text gives none, an empty separator the whole text.
std::vector<std::string> SplitString(const std::string& text, const std::string& separator);
// Creates every missing folder along a path (existing ones are no error).
void CreateDirectoryPath(const std::wstring& path);

}  // namespace PerfMeter
