// SetupAPI device sets over the machine's devices, and the SMBIOS firmware table.
#include <windows.h>
#include <setupapi.h>

#include <cstddef>
#include <string>
#include <vector>

#include "kq/testing/machine_test.h"

namespace {

using kq::testing::json;

// This matches the class_guid of the ROOT\CPU\0 device in the overrides; the test class and
// interface GUIDs match the other devices' braced GUIDs.
DEFINE_GUID(kProcessorClass, 0x50127dc3, 0x0f36, 0x415e, 0xa6, 0xcc, 0x4c, 0xb3, 0xbe, 0x91, 0x0b, 0x65);
DEFINE_GUID(kTestClass, 0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);
DEFINE_GUID(kTestInterface, 0xaaaaaaaa, 0xbbbb, 0xcccc, 0xdd, 0xdd, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee);

// Every SP_DEVINFO_DATA passed in needs cbSize set to its own size; one byte less fails with
// ERROR_INVALID_USER_BUFFER, as the properties test checks.
SP_DEVINFO_DATA devinfo() {
  SP_DEVINFO_DATA d{};
  d.cbSize = sizeof d;
  return d;
}

class Devices : public kq::testing::MachineTest {
 protected:
  // Four devices: two present ACPI devices in the test class, an unplugged USB device in it, and a
  // CPU in another class; their order here is the enumeration order the cases expect.
  Json::Value image_overrides() const override {
    return json(R"({
      "device_classes": {"{11111111-2222-3333-4444-555555555555}": {"name": "KqTest"}},
      "devices": [
        {"instance_id": "ACPI\\KQ0001\\1", "class_guid": "{11111111-2222-3333-4444-555555555555}",
         "description": "First", "friendly_name": "First device", "service": "kqdrv",
         "hardware_ids": ["ACPI\\KQ0001", "*KQ0001"],
         "interfaces": ["{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}"]},
        {"instance_id": "USB\\VID_1234&PID_0001\\SER1", "class_guid": "{11111111-2222-3333-4444-555555555555}",
         "description": "Unplugged", "present": false,
         "interfaces": ["{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}"]},
        {"instance_id": "ACPI\\KQ0002\\7", "class_guid": "{11111111-2222-3333-4444-555555555555}",
         "description": "Second", "interfaces": [{"class_guid": "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}", "reference": "ref"}]},
        {"instance_id": "ROOT\\CPU\\0", "class_guid": "{50127dc3-0f36-415e-a6cc-4cb3be910b65}", "description": "CPU"}
      ]})");
  }

  // Enumerates indexes from 0 until SetupDiEnumDeviceInfo fails, which must be with
  // ERROR_NO_MORE_ITEMS and no other error, and collects each instance id.
  static std::vector<std::wstring> ids(HDEVINFO set) {
    std::vector<std::wstring> out;
    SP_DEVINFO_DATA d = devinfo();
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i) {
      wchar_t buf[200];
      EXPECT_TRUE(SetupDiGetDeviceInstanceIdW(set, &d, buf, 200, nullptr));
      out.push_back(buf);
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    return out;
  }
};

TEST_F(Devices, SetsSelectByClassPresenceAndEnumerator) {
  // Each case is one SetupDiGetClassDevsW call: DIGCF_PRESENT drops the unplugged USB device, the
  // enumerator "usb" matches the USB prefix whatever its case, DIGCF_ALLCLASSES ignores the class,
  // and with DIGCF_DEVICEINTERFACE the GUID is an interface class and the enumerator may be a
  // whole instance id.
  struct Case {
    const GUID* cls;
    const wchar_t* enumerator;
    DWORD flags;
    std::vector<std::wstring> want;
  } cases[] = {
      {&kTestClass, nullptr, 0, {L"ACPI\\KQ0001\\1", L"USB\\VID_1234&PID_0001\\SER1", L"ACPI\\KQ0002\\7"}},
      {&kTestClass, nullptr, DIGCF_PRESENT, {L"ACPI\\KQ0001\\1", L"ACPI\\KQ0002\\7"}},
      {&kTestClass, L"usb", 0, {L"USB\\VID_1234&PID_0001\\SER1"}},
      {nullptr, L"ROOT", DIGCF_ALLCLASSES, {L"ROOT\\CPU\\0"}},
      {&kProcessorClass, nullptr, DIGCF_PRESENT, {L"ROOT\\CPU\\0"}},
      {&kTestInterface, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT, {L"ACPI\\KQ0001\\1", L"ACPI\\KQ0002\\7"}},
      {&kTestInterface, L"ACPI\\KQ0002\\7", DIGCF_DEVICEINTERFACE, {L"ACPI\\KQ0002\\7"}},
  };
  for (const auto& c : cases) {
    HDEVINFO set = SetupDiGetClassDevsW(c.cls, c.enumerator, nullptr, c.flags);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ids(set), c.want) << c.flags;
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  }
  // A null class with flags 0 is refused with ERROR_INVALID_PARAMETER rather than giving an empty
  // set.
  EXPECT_EQ(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(reinterpret_cast<HDEVINFO>(0x1234)));
}

TEST_F(Devices, PropertiesComeFromTheDevicesRegistryKey) {
  HDEVINFO set = SetupDiGetClassDevsW(&kTestClass, nullptr, nullptr, DIGCF_PRESENT);
  SP_DEVINFO_DATA d = devinfo();
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &d));
  EXPECT_TRUE(d.ClassGuid == kTestClass);

  DWORD type = 0, need = 0;
  // A null buffer asks for the size: the call fails with ERROR_INSUFFICIENT_BUFFER yet still fills
  // the type and the byte count, 13 characters of "First device" with its terminator, times 2, so
  // 26.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_FRIENDLYNAME, &type, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(need, (std::wstring(L"First device").size() + 1) * sizeof(WCHAR));
  std::vector<BYTE> buf(need);
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_FRIENDLYNAME, &type, buf.data(), need, &need));
  EXPECT_EQ(std::wstring(reinterpret_cast<wchar_t*>(buf.data())), L"First device");

  wchar_t text[200];
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_HARDWAREID, &type, reinterpret_cast<BYTE*>(text),
                                                sizeof text, &need));
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
  // need is in bytes; the two ids with their terminators and the final empty string make 12 + 8 +
  // 1 = 21 characters.
  EXPECT_EQ(std::wstring(text, need / sizeof(WCHAR)), std::wstring(L"ACPI\\KQ0001\0*KQ0001\0\0", 21));
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_CLASS, &type, reinterpret_cast<BYTE*>(text),
                                                sizeof text, nullptr));
  EXPECT_EQ(std::wstring(text), L"KqTest");
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_ENUMERATOR_NAME, &type, reinterpret_cast<BYTE*>(text),
                                                sizeof text, nullptr));
  EXPECT_EQ(std::wstring(text), L"ACPI");

  // The second present device has no friendly name and no service.
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &d));
  // A property the device lacks fails with ERROR_INVALID_DATA even when only the size is asked.
  for (DWORD property : {SPDRP_FRIENDLYNAME, SPDRP_SERVICE}) {
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &d, property, &type, nullptr, 0, &need));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  }
  // SPDRP_MAXIMUM_PROPERTY marks the end of the property codes and is itself no property.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_MAXIMUM_PROPERTY, &type, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_REG_PROPERTY));

  need = 0;
  EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(set, &d, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // Unlike the property size, this count is in characters: 13 for "ACPI\KQ0002\7" plus its
  // terminator.
  EXPECT_EQ(need, std::wstring(L"ACPI\\KQ0002\\7").size() + 1);

  SP_DEVINFO_DATA bad = devinfo();
  bad.cbSize -= 1;
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &bad));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(Devices, InterfacesGiveTheirSymbolicLinks) {
  HDEVINFO set = SetupDiGetClassDevsW(&kTestInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  std::vector<std::wstring> paths;
  SP_DEVICE_INTERFACE_DATA i{};
  i.cbSize = sizeof i;
  // Only the two present devices have active interfaces; the unplugged USB device's interface is
  // not enumerated.
  for (DWORD n = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &kTestInterface, n, &i); ++n) {
    EXPECT_EQ(i.Flags, static_cast<DWORD>(SPINT_ACTIVE));
    DWORD need = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &i, nullptr, 0, &need, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<BYTE> buf(need);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
    // cbSize is the fixed structure size, not the buffer size; the path runs on past it into the
    // rest of the buffer.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA d = devinfo();
    ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &i, detail, need, &need, &d));
    // The size needed is the path's offset within the structure plus the path and its terminator
    // in bytes.
    EXPECT_EQ(need, offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                        (std::wstring(detail->DevicePath).size() + 1) * sizeof(WCHAR));
    paths.push_back(detail->DevicePath);
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(paths, (std::vector<std::wstring>{L"\\\\?\\acpi#kq0001#1#{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}",
                                               L"\\\\?\\acpi#kq0002#7#{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}\\ref"}));
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(Devices, FirmwareTableIsTheRegistrysSmbiosBlock) {
  // A null buffer with size 0 returns the size the table needs.
  UINT size = GetSystemFirmwareTable(KQ_FIRMWARE_SIGNATURE('R', 'S', 'M', 'B'), 0, nullptr, 0);
  ASSERT_GT(size, 8u);
  std::vector<BYTE> block(size);
  ASSERT_EQ(GetSystemFirmwareTable(KQ_FIRMWARE_SIGNATURE('R', 'S', 'M', 'B'), 0, block.data(), size), size);
  EXPECT_EQ(block[1], 3);  // SMBIOS 3.2
  EXPECT_EQ(block[2], 2);
  // Bytes 4 to 7 hold the table length little-endian; the eight header bytes before the table make
  // up the rest of the size.
  DWORD length = block[4] | block[5] << 8 | block[6] << 16 | static_cast<DWORD>(block[7]) << 24;
  EXPECT_EQ(length + 8, size);
  // Type 0 first; the table ends with type 127.
  EXPECT_EQ(block[8], 0);
  // The end structure is four header bytes and two NULs for its empty string set, so its type sits
  // 6 bytes from the end; in the 14-byte raw block below that is byte 8.
  EXPECT_EQ(block[size - 6], 127);

  std::vector<BYTE> stored(size);
  DWORD bytes = size, type = 0;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\mssmbios\\Data", L"SMBiosData",
                         RRF_RT_REG_BINARY, &type, stored.data(), &bytes),
            ERROR_SUCCESS);
  EXPECT_EQ(stored, block);
  std::string all(block.begin(), block.end());
  // Two adjacent NUL-terminated strings from a structure's string set, 15 + 1 + 13 + 1 = 30 bytes.
  EXPECT_NE(all.find(std::string("Halvorn Systems\0Aerlite 14 G3\0", 30)), std::string::npos);

  // Only the 'RSMB' provider is served; 'ACPI' gives 0 and ERROR_INVALID_FUNCTION.
  EXPECT_EQ(GetSystemFirmwareTable(KQ_FIRMWARE_SIGNATURE('A', 'C', 'P', 'I'), 0, nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

class RawSmbios : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    // Hex bytes given by the image become the block unchanged: a header whose length field is 6,
    // then just an end structure.
    return json(R"({"hardware": {"smbios": {"data": "00 02 08 00 06000000 7f 04 00 00 00 00"}}})");
  }
};

TEST_F(RawSmbios, ImageMayGiveTheBlockItself) {
  BYTE block[32];
  // The return value is the block's 14 bytes, not the size of the 32-byte buffer.
  ASSERT_EQ(GetSystemFirmwareTable(KQ_FIRMWARE_SIGNATURE('R', 'S', 'M', 'B'), 0, block, sizeof block), 14u);
  const BYTE want[] = {0, 2, 8, 0, 6, 0, 0, 0, 0x7f, 4, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<BYTE>(block, block + 14), std::vector<BYTE>(want, want + 14));
}

}  // namespace
