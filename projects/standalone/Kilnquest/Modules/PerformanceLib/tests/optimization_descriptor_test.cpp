// The descriptor table: record order and types, and the keys and targets whose spelling
// differs from their neighbours'.
#include <gtest/gtest.h>

#include "guid_text.h"
#include "optimization_descriptor.h"

namespace {

// Walks the table in order and checks each record's type against the expected list. It then checks
// the rules every record keeps: no custom AC key, a group that follows from the type, a setting
// GUID only for types 2 and 4, and paired default keys.
TEST(OptimizationDescriptorsTest, RecordsInApplyOrder) {
  // 37 types, one per record in apply order. Index 9 is the only type 3, and the last eight run 6,
  // 8, 9, 10, 7, 5, 7, 7.
  const std::vector<int32_t> types = {1, 2, 4, 2, 2, 2, 2, 2, 2, 3, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                      2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 6, 8, 9, 10, 7, 5, 7, 7};
  // A fatal check, so the loop never indexes past the shorter of the two lists.
  ASSERT_EQ(OptimizationDescriptors.size(), types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    const auto& r = OptimizationDescriptors[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(r.type, types[i]);
    EXPECT_TRUE(r.userAcKey.empty());  // so the custom AC value is the custom DC value
    // Type 1 maps to group 1, types 2 to 4 to group 0, types 5 and 6 to group 2, and anything
    // above 6 to group 3; for example, type 8 gives group 3.
    const int32_t group = r.type == 1 ? 1 : r.type <= 4 ? 0 : r.type <= 6 ? 2 : 3;
    EXPECT_EQ(r.group, group);
    // Power-setting records name both GUIDs; the processor record and later ones none.
    const bool setting = r.type == 2 || r.type == 4;
    EXPECT_EQ(IsNilGuid(r.settingGuid), !setting);
    if (!r.defaultDcKey.empty()) {
      EXPECT_EQ(r.defaultDcKey.substr(r.defaultDcKey.size() - 2), L"DC");
      EXPECT_EQ(r.defaultAcKey, r.defaultDcKey.substr(0, r.defaultDcKey.size() - 2) + L"AC");
    }
  }
}

// Checks the keys, target and both values of records whose data follows no pattern, then a few
// GUIDs as upper-case braced text; an empty expected string means the field is empty.
TEST(OptimizationDescriptorsTest, DistinctiveRecords) {
  struct Expect {
    size_t index;
    const wchar_t *user, *default_dc, *target;
    uint32_t dc, ac;
  } rows[] = {
      {0, L"", L"", L"", 0, 0},
      {2, L"zecfg://usercfg/Custom/AHCI", L"zedef://config/Performance/AhciDC", L"", 4, 1},
      {9, L"zecfg://usercfg/Custom/ProcessorPerformance", L"", L"", 0, 2},
      {18, L"zecfg://usercfg/Custom/CustomVideoBrightness", L"zedef://config/Performance/VideoBrightnessDC", L"", 30, 50},
      {19, L"zecfg://usercfg/Custom/CustomDimmedBrightness", L"zedef://config/Performance/DimmedBrightnessDC", L"", 60,
       180},
      {27, L"zecfg://usercfg/Custom/KilnquestThreshold", L"zedef://config/Performance/KilnquestThresholdDC", L"", 100, 5},
      {29, L"", L"", L"onedrive.exe", 0, 0},
      {30, L"", L"", L"128959", 0, 0},
      {33, L"zecfg://usercfg/Custom/TurnOffWinUpdate", L"zedef://config/Performance/TurnOffWinUpdateDC",
       L"\\Microsoft\\Windows\\WindowsUpdate\\Scheduled Start", 0, 0},
      {34, L"zecfg://usercfg/Custom/TurnOffWinUpdate", L"zedef://config/Performance/TurnOffWinUpdateDC", L"wuauserv", 0,
       0},
      {36, L"zecfg://usercfg/Custom/TurnOffWinDefender", L"zedef://config/Performance/TurnOffWinDefenderDC",
       L"\\Microsoft\\Windows Defender\\MP Scheduled Scan", 0, 0},
  };
  for (const auto& e : rows) {
    const auto& r = OptimizationDescriptors[e.index];
    SCOPED_TRACE(e.index);
    EXPECT_EQ(r.userDcKey, e.user);
    EXPECT_EQ(r.defaultDcKey, e.default_dc);
    EXPECT_EQ(r.target, e.target);
    EXPECT_EQ(r.dcValue, e.dc);
    EXPECT_EQ(r.acValue, e.ac);
  }
  EXPECT_EQ(GuidToText(OptimizationDescriptors[0].subgroupGuid), L"{BB2365F7-4447-4A1B-909D-A30B207B151A}");
  // Two display settings that differ in their last digit.
  EXPECT_EQ(GuidToText(OptimizationDescriptors[18].settingGuid), L"{ADED5E82-B909-4619-9949-F5D71DAC0BCB}");
  EXPECT_EQ(GuidToText(OptimizationDescriptors[23].settingGuid), L"{ADED5E82-B909-4619-9949-F5D71DAC0BCC}");
  EXPECT_EQ(GuidToText(OptimizationDescriptors[1].subgroupGuid), L"{0012EE47-9041-4B5D-9B77-535FBA8B1442}");
}

}  // namespace
