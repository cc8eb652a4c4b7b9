// The display adapters' list a process builds at its start and the GPU statistics of a
// process over it, seen through a program that starts as the service does (gpu_probe).
#include <gtest/gtest.h>
#include <json/value.h>
#include <windows.h>

#include <string>

#include "kq/machine/gpu.h"
#include "kq/machine/machine.h"
#include "kq/machine/processes.h"
#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"

namespace {

using kq::testing::json;

// The probe's report; with a process, its statistics opened with `access`.
Json::Value probe(DWORD pid = 0, DWORD access = 0) {
  // With no pid, the probe gets no arguments and only lists adapters.
  std::vector<std::string> args;
  if (pid) {
    char mask[16];
    // The access mask goes in hex because the probe parses it in base 16. The pid is passed in
    // decimal.
    std::snprintf(mask, sizeof mask, "%lx", static_cast<unsigned long>(access));
    args = {std::to_string(pid), mask};
  }
  // The probe prints exactly one JSON line and must exit with 0.
  kq::testing::HostProcess p("gpu_probe", args);
  std::string line;
  EXPECT_TRUE(p.read_line(&line));
  EXPECT_EQ(p.wait(), 0);
  return json(line);
}

// This process's use of an adapter, as kqmachine gpu usage sets it.
void use(const std::wstring& adapter, const kq::machine::gpu::ProcessUsage& usage) {
  const int64_t pid = GetCurrentProcessId();
  auto& c = kq::machine::db();
  // The usage row is keyed by adapter, pid and the process's start time, and becomes visible only
  // once the transaction commits.
  kq::machine::Transaction t(c);
  kq::machine::gpu::set_usage(c, adapter, pid, kq::machine::process_start_time(pid), usage);
  t.commit();
}

// Adapter descriptions for the machine image. The software renderer is flagged "software": true
// and has only shared memory.
constexpr char kSoftwareRenderer[] = R"({"device": {"instance_id": "ROOT\\BasicRender\\0000"}, "software": true,
  "nodes": 1, "segments": [{"size": 1073741824, "aperture": true}], "shared_system": 1073741824})";
constexpr char kFirst[] = R"({"device": {"instance_id": "PCI\\VEN_8086&DEV_5917\\3&1"}, "nodes": 2,
  "segments": [{"size": 134217728, "aperture": false}, {"size": 1073741824, "aperture": true}],
  "dedicated_video": 134217728, "dedicated_system": 1000, "shared_system": 1073741824})";
constexpr char kSecond[] = R"({"device": {"instance_id": "PCI\\VEN_10DE&DEV_1C8D\\4&2"}, "nodes": 3,
  "segments": [{"size": 2147483648, "aperture": false}],
  "dedicated_video": 2147483648, "dedicated_system": 2000, "shared_system": 3000})";

// By default the image holds the first hardware adapter and the software renderer. A subclass's
// extra() replaces that list whenever it supplies "display_adapters", and its other keys are
// merged in.
class GpuStatistics : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    Json::Value image = extra();
    if (!image.isMember("display_adapters")) {
      image["display_adapters"].append(json(kFirst));
      image["display_adapters"].append(json(kSoftwareRenderer));
    }
    return image;
  }
  virtual Json::Value extra() const { return Json::Value(Json::objectValue); }
};

TEST_F(GpuStatistics, TheListHoldsTheHardwareAdapterWithItsFigures) {
  const Json::Value adapters = probe()["adapters"];
  // Two adapters are configured, but only the hardware one may be listed.
  ASSERT_EQ(adapters.size(), 1u) << "the software renderer is left out";
  EXPECT_EQ(adapters[0]["name"].asString(),
            "\\\\?\\pci#ven_8086&dev_5917#3&1#{1ca05180-a699-450a-9a0c-de4fbe3ddd89}");
  EXPECT_TRUE(adapters[0]["available"].asBool());
  EXPECT_EQ(adapters[0]["nodes"].asUInt(), 2u);
  EXPECT_EQ(adapters[0]["segments"].asUInt(), 2u);
  EXPECT_EQ(adapters[0]["dedicated_video"].asUInt64(), 134217728u);
  EXPECT_EQ(adapters[0]["dedicated_system"].asUInt64(), 1000u);
  EXPECT_EQ(adapters[0]["shared_system"].asUInt64(), 1073741824u);
}

class OnlySoftware : public GpuStatistics {
  Json::Value extra() const override {
    Json::Value image;
    image["display_adapters"].append(json(kSoftwareRenderer));
    return image;
  }
};

// With only the software renderer, no adapter is listed.
TEST_F(OnlySoftware, TheListIsEmpty) { EXPECT_EQ(probe()["adapters"].size(), 0u); }

class GrowingList : public GpuStatistics {
  Json::Value extra() const override {
    Json::Value image;
    image["display_adapters"].append(json(kFirst));
    Json::Value late = json(kSecond);
    // Marks the second adapter as appearing on the list late. Both adapters must still be listed.
    late["arrive_on_list"] = true;
    image["display_adapters"].append(late);
    return image;
  }
};

TEST_F(GrowingList, AListThatGrowsBetweenItsSizeAndItsReadIsAskedForAgain) {
  EXPECT_EQ(probe()["adapters"].size(), 2u);
}

// An image whose Windows leaves out gdi32.dll or one of the four thunks.
class MissingThunks : public GpuStatistics, public ::testing::WithParamInterface<const char*> {
  Json::Value extra() const override {
    Json::Value image;
    // Each parameter names a module or module!export that the image's Windows omits.
    image["os"]["leave_out"].append(GetParam());
    return image;
  }
};

TEST_P(MissingThunks, EveryRecordIsUnavailableAndEveryQueryAnswersFalse) {
  use(L"PCI\\VEN_8086&DEV_5917\\3&1", {{500, 700}, {4096, 8192}, 100});
  const Json::Value report = probe(GetCurrentProcessId(), PROCESS_QUERY_INFORMATION);
  // The list names what the interface list names: no record can tell the software renderer.
  ASSERT_EQ(report["adapters"].size(), 2u);
  for (const auto& adapter : report["adapters"]) {
    EXPECT_FALSE(adapter["available"].asBool());
    EXPECT_EQ(adapter["nodes"].asUInt(), 0u);
    EXPECT_EQ(adapter["dedicated_video"].asUInt64(), 0u);
  }
  // One false per listed adapter.
  EXPECT_EQ(report["query"]["results"], json("[false, false]"));
  EXPECT_EQ(report["query"]["running"].asUInt64(), 0u);
  EXPECT_EQ(report["query"]["process_memory"].asUInt64(), 0u);
  EXPECT_EQ(report["query"]["adapter_memory"].asUInt64(), 0u) << "the accumulators are left alone";
}

// One run without gdi32.dll at all, and one for each of the four exports.
INSTANTIATE_TEST_SUITE_P(Thunks, MissingThunks,
                         ::testing::Values("gdi32.dll", "gdi32.dll!D3DKMTOpenAdapterFromDeviceName",
                                           "gdi32.dll!D3DKMTCloseAdapter", "gdi32.dll!D3DKMTQueryAdapterInfo",
                                           "gdi32.dll!D3DKMTQueryStatistics"));

// Two adapters on the image's Windows: the newer and the older layout of the answers.
class TwoAdapters : public kq::testing::MachineTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Runs each test on the default image and on a 32-bit Windows 7 image.
  std::string image_name() const override { return GetParam(); }
  Json::Value image_overrides() const override {
    Json::Value image;
    image["display_adapters"].append(json(kFirst));
    image["display_adapters"].append(json(kSecond));
    return image;
  }
  void SetUp() override {
    MachineTest::SetUp();
    // Usage is running figures per node, then bytes per segment, then system bytes. Here 4096 is
    // dedicated and 65536 is aperture.
    use(L"PCI\\VEN_8086&DEV_5917\\3&1", {{500, 700}, {4096, 65536}, 100});
    use(L"PCI\\VEN_10DE&DEV_1C8D\\4&2", {{1, 2, 3}, {1048576}, 200});
  }
};

TEST_P(TwoAdapters, TheProcessesFiguresOfBothAddIntoOneSetOfAccumulators) {
  const Json::Value q = probe(GetCurrentProcessId(), PROCESS_QUERY_INFORMATION)["query"];
  EXPECT_EQ(q["results"], json("[true, true]"));
  // Running figures add across both adapters and all nodes: 500 + 700 + 1 + 2 + 3 = 1206.
  EXPECT_EQ(q["running"].asUInt64(), 500u + 700 + 1 + 2 + 3);
  EXPECT_EQ(q["process_memory"].asUInt64(), (4096u + 65536 + 100) + (1048576 + 200))
      << "dedicated + aperture + system bytes";
  // The total is 3355449200, above 32 bits, so it is read as a 64-bit value.
  EXPECT_EQ(q["adapter_memory"].asUInt64(), (134217728u + 1000 + 1073741824) + (2147483648u + 2000 + 3000));
}

TEST_P(TwoAdapters, AHandleWithoutQueryRightsAddsOnlyTheAdapterMemory) {
  // SYNCHRONIZE gives no query right. Each adapter still answers true and adds its own memory,
  // while the process figures stay 0.
  const Json::Value q = probe(GetCurrentProcessId(), SYNCHRONIZE)["query"];
  EXPECT_EQ(q["results"], json("[true, true]"));
  EXPECT_EQ(q["running"].asUInt64(), 0u);
  EXPECT_EQ(q["process_memory"].asUInt64(), 0u);
  EXPECT_EQ(q["adapter_memory"].asUInt64(), (134217728u + 1000 + 1073741824) + (2147483648u + 2000 + 3000));
}

INSTANTIATE_TEST_SUITE_P(Windows, TwoAdapters, ::testing::Values("default", "win7-sp1-x86"));

}  // namespace
