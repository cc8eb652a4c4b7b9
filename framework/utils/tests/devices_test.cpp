// Device lists of a setup class.
#include <windows.h>

#include "kq/testing/machine_test.h"
#include "utils/devices.h"

namespace {

using kq::testing::json;
using tyk::systools::enum_devices;

// Setup class GUIDs passed to enum_devices. The third names a class with no devices in the image.
DEFINE_GUID(kProcessorClass, 0x50127dc3, 0x0f36, 0x415e, 0xa6, 0xcc, 0x4c, 0xb3, 0xbe, 0x91, 0x0b, 0x65);
DEFINE_GUID(kBluetoothClass, 0xe0cbf06c, 0xcd8b, 0x4647, 0xbb, 0x8a, 0x26, 0x3b, 0x43, 0xf0, 0xf9, 0x74);
DEFINE_GUID(kNoDevices, 0x12345678, 0x1234, 0x1234, 0x12, 0x34, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc);

class Devices : public kq::testing::MachineTest {};

TEST_F(Devices, RecordsCarryTheDevicesProperties) {
  // The image holds four processors, listed in instance order: the first ends in "_0" and the last
  // in "3".
  auto cpus = enum_devices(&kProcessorClass);
  ASSERT_EQ(cpus.size(), 4u);
  const auto& cpu = cpus.front();
  EXPECT_EQ(cpu.friendly_name, L"Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz");
  EXPECT_EQ(cpu.description, L"Intel Processor");
  EXPECT_EQ(cpu.service, L"intelppm");
  EXPECT_EQ(cpu.class_name, L"Processor");
  EXPECT_EQ(cpu.hardware_id, L"ACPI\\GenuineIntel_-_Intel64_Family_6_Model_142_-_Intel(R)_Core(TM)_i7-8650U_CPU_@_1.90GHz");
  EXPECT_EQ(cpu.instance_id,
            L"ACPI\\GenuineIntel_-_Intel64_Family_6_Model_142_-_Intel(R)_Core(TM)_i7-8650U_CPU_@_1.90GHz\\_0");
  EXPECT_EQ(cpus.back().instance_id.back(), L'3');

  // The radio has no friendly name: an empty text, no error.
  auto radios = enum_devices(&kBluetoothClass);
  ASSERT_EQ(radios.size(), 1u);
  EXPECT_EQ(radios.front().friendly_name, L"");
  EXPECT_EQ(radios.front().description, L"Intel(R) Wireless Bluetooth(R)");

  EXPECT_TRUE(enum_devices(&kNoDevices).empty());
  // A null class pointer enumerates the devices of every class, which gives 10 in this image.
  EXPECT_EQ(enum_devices(nullptr).size(), 10u);  // every class: battery, AC adapter and the network adapters included
}

// Replaces the image's devices with one radio of the Bluetooth class GUID that is marked not
// present.
class NotPresent : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    return json(R"({"devices": [
      {"instance_id": "USB\\VID_8087&PID_0A2B\\OLD", "class_guid": "{e0cbf06c-cd8b-4647-bb8a-263b43f0f974}",
       "description": "Old radio", "present": false}]})");
  }
};

TEST_F(NotPresent, DevicesThatAreGoneAreListedToo) {
  auto radios = enum_devices(&kBluetoothClass);
  ASSERT_EQ(radios.size(), 1u);
  EXPECT_EQ(radios.front().instance_id, L"USB\\VID_8087&PID_0A2B\\OLD");
  // A device with no service or hardware id set gets empty texts for them.
  EXPECT_EQ(radios.front().service, L"");
  EXPECT_EQ(radios.front().hardware_id, L"");
}

}  // namespace
