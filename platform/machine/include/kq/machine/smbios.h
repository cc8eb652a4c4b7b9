// The firmware's SMBIOS tables as Windows publishes them: the raw data block
// (RawSMBIOSData: calling method, major, minor, DMI revision, table length, table) kept
// in HKLM\SYSTEM\CurrentControlSet\Services\mssmbios\Data "SMBiosData" and answered by
// GetSystemFirmwareTable('RSMB').
#pragma once
#include <json/value.h>

#include <string>

#include "kq/machine/db.h"

namespace kq::machine {

// The block described by the image's "hardware.smbios":
//   "data": "<hex>"            the whole block as given, or
//   "version": "3.2", "bios": {...}, "system": {...}, "baseboard": {...},
//   "chassis": {...}           structures of types 0 to 3 built from these fields.
// With "source": "host" the table comes from /sys/firmware/dmi/tables when readable.
std::string smbios_block(const Json::Value& smbios);

// Writes the block of the image into the registry (machine creation).
void populate_smbios(Connection& c, const Json::Value& image);

}  // namespace kq::machine
