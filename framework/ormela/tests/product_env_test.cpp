// The product environment: this test program carries the service's product id; probe
// programs with other version resources show the failures and the other brands.
#include <gtest/gtest.h>

#include "exceptions/exceptions.h"
#include "kq/testing/machine_test.h"
#include "ormela/product_env.h"
#include "utils/registry.h"

namespace env = tyk::product_env;

// This program stands for the 32-bit service.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace {

// This is the same path as the installer fixture's key. It is spelled out here because this file
// does not include that fixture.
const wchar_t kProductKey[] = L"SOFTWARE\\Zentu Software\\Kilnquest";

class ProductEnvTest : public kq::testing::MachineTest {
 protected:
  // Runs a probe program with the given arguments and returns what it printed. A nonzero exit
  // fails the test, but the output is still returned for the comparison.
  std::string probe(const std::string& program, const std::string& arguments = "env") {
    std::string output;
    EXPECT_EQ(run_tool(program + " " + arguments, &output), 0) << output;
    return output;
  }
};

TEST_F(ProductEnvTest, TheServicesProductId) {
  const env::product_environment& e = env::get_product_environment();
  EXPECT_EQ(e.brand, env::zentu);
  EXPECT_EQ(e.product_id, L"zentu-kq");
  EXPECT_EQ(e.brand_word, L"zentu");
  EXPECT_EQ(e.vendor, L"Zentu Software");
  EXPECT_EQ(env::get_product_registry_subkey(), kProductKey);
  // The subkey is the running product's, whatever a later caller asks for.
  EXPECT_EQ(env::get_registry_subkey(L"pellam-av"), kProductKey);
  EXPECT_EQ(env::get_vendor_registry_key(), L"SOFTWARE\\Zentu Software");
  // The legacy enumeration value here, 10, matches the one the other brand's probe prints.
  EXPECT_EQ(env::get_legacy_product_enumeration(), 10);
  EXPECT_EQ(env::get_suite_folder_word(), L"Zentu");
  EXPECT_EQ(env::get_persistent_storage_key(), L"ZentuPersistentStorage");
  EXPECT_EQ(env::get_persistent_data_folder(), L"C:\\ProgramData\\Zentu Software\\Persistent Data\\Zentu");
  EXPECT_EQ(env::get_data_folder(L"zentu-kq"), L"C:\\ProgramData\\Zentu Software\\Kilnquest");
  EXPECT_EQ(env::get_program_folder(L"zentu-kq"), L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest");
  EXPECT_EQ(env::get_product_program_folder(), L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest");
}

TEST_F(ProductEnvTest, FoldersAreReadAtEveryCall) {
  // A DataFolder value in the product key takes effect at the very next call, so the folders are
  // not cached.
  ASSERT_TRUE(tyk::registry::set_string(HKEY_LOCAL_MACHINE, kProductKey, L"DataFolder", L"D:\\Moved", REG_SZ));
  EXPECT_EQ(env::get_data_folder(L"zentu-kq"), L"D:\\Moved");
  // With the whole product key deleted, both folder lookups throw code 192, each with its own
  // message.
  ASSERT_TRUE(tyk::registry::delete_key_tree(HKEY_LOCAL_MACHINE, kProductKey));
  try {
    env::get_product_program_folder();
    FAIL() << "no program folder";
  } catch (const tyk::exceptions::error& e) {
    EXPECT_EQ(e.code(), 192u);
    EXPECT_STREQ(e.what(), "Unable to determine program folder of product 'zentu-kq'!");
  }
  try {
    env::get_data_folder(L"zentu-kq");
    FAIL() << "no data folder";
  } catch (const tyk::exceptions::error& e) {
    EXPECT_EQ(e.code(), 192u);
    EXPECT_STREQ(e.what(), "Unable to determine data folder!");
  }
}

// Each probe is built with a different version resource. The first three fail as errors with code
// -1. The last two have an id but no brand can be deduced from it, so they fail as fatal with 192.
TEST_F(ProductEnvTest, ResourcesWithoutAUsableProductIdFail) {
  struct Case {
    const char* probe;
    const char* output;
  } cases[] = {
      {"ormela_probe_plain", "env error -1 There is no resource section in module\n"},
      {"ormela_probe_empty", "env error -1 Resource section is empty\n"},
      {"ormela_probe_noid", "env error -1 Unable to determine product identifier from resources!\n"},
      {"ormela_probe_nodash", "env fatal 192 Unable to deduce brand from product identifier 'zentukq'!\n"},
      // Brands are matched with their case.
      {"ormela_probe_case", "env fatal 192 Unable to deduce brand from product identifier 'Zentu-kq'!\n"},
  };
  // The whole output must match, so a failing probe prints nothing before its error line.
  for (const auto& c : cases) EXPECT_EQ(probe(c.probe), c.output) << c.probe;
}

// The vendor name keeps the capitals it has in the resources, and every key and folder derived
// from it uses them. The installer service switch reads as off for this brand.
TEST_F(ProductEnvTest, AnotherBrandWithTheKeySpelledInCapitals) {
  EXPECT_EQ(probe("ormela_probe_caps"),
            "brand 2\n"
            "product_id pellam-kq\n"
            "brand_word pellam\n"
            "vendor PELLAM\n"
            "prenna_enabled 0\n"
            "subkey SOFTWARE\\PELLAM\\Kilnquest\n"
            "vendor_key SOFTWARE\\PELLAM\n"
            "suite Bastide\n"
            "storage PellamPersistentStorage\n"
            "persistent C:\\ProgramData\\PELLAM\\Persistent Data\\Bastide\n"
            "legacy 10\n");
  // The suite's data folder has a fallback, its program folder none.
  EXPECT_EQ(probe("ormela_probe_caps", "folders pellam-av"),
            "data C:\\ProgramData\\PELLAM\\Bastide\n"
            "program error 192 Unable to determine program folder of product 'pellam-av'!\n");
}

TEST_F(ProductEnvTest, InstallerServiceSwitch) {
  // The PrennaEnabled value under this HKEY_CLASSES_ROOT key turns the installer service on only
  // as a REG_DWORD of 1. Absent, 2 or the string "1" all read as off.
  const wchar_t key[] = L"ZentuPersistentStorage";
  DWORD one = 1, two = 2;
  struct Case {
    const char* what;
    const void* data;
    DWORD size, type;
    const char* enabled;
  } cases[] = {
      {"absent", nullptr, 0, 0, "0"},
      {"DWORD 1", &one, 4, REG_DWORD, "1"},
      {"DWORD 2", &two, 4, REG_DWORD, "0"},
      {"text 1", L"1", 2 * sizeof(WCHAR), REG_SZ, "0"},
  };
  for (const auto& c : cases) {
    // The cases share one machine, so each value overwrites the one before it. That is why the
    // absent case must come first.
    if (c.data) {
      ASSERT_TRUE(tyk::registry::set_value(HKEY_CLASSES_ROOT, key, L"PrennaEnabled", c.data, c.size, c.type));
    }
    // The probe is a new process for each case, so the switch is read afresh every time.
    std::string output = probe("ormela_probe");
    EXPECT_NE(output.find("prenna_enabled " + std::string(c.enabled) + "\n"), std::string::npos) << c.what << output;
  }
}

}  // namespace
