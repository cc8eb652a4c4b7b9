// Settings writes survive the writer's death: a process killed in the middle of a stream
// of writes leaves a store that holds every write it finished, and does not hold up the
// other writers.
#include <signal.h>

#include <set>

#include "standalone/settings_svc.h"
#include "standalone_fixture.h"

namespace {

using namespace standalone_test;
using tyk::standalone::Paths;
using tyk::standalone::SettingsSvc;

using SettingsDurability = StandaloneTest;

// Reads "wrote <i>" lines until `count` of them came; the last one read.
int read_writes(kq::testing::HostProcess& writer, int count) {
  std::string line;
  int last = -1;
  for (int i = 0; i < count && writer.read_line(&line); ++i) last = std::stoi(line.substr(6));
  return last;
}

TEST_F(SettingsDurability, AKilledWriterLeavesEveryFinishedWrite) {
  kq::testing::HostProcess killed("fw_standalone_probe", {"write-stream", "Killed"});
  kq::testing::HostProcess survivor("fw_standalone_probe", {"write-stream", "Survivor"});
  int last_killed = read_writes(killed, 40);
  ASSERT_GE(last_killed, 39);
  killed.kill(SIGKILL);
  killed.wait();
  // What the killed writer printed after its last line read here, it finished too.
  std::string line;
  while (killed.read_line(&line, 2000)) last_killed = std::stoi(line.substr(6));

  int survivor_before = read_writes(survivor, 1);
  int survivor_after = read_writes(survivor, 30);
  EXPECT_GE(survivor_after, survivor_before + 29) << "the other writer went on";
  survivor.kill(SIGKILL);
  survivor.wait();

  SettingsSvc service(Paths(kProductKey), L"zentu-kq");
  for (int i = 0; i <= last_killed; ++i) {
    std::wstring path = L"zecfg://usercfg/Killed/K" + std::to_wstring(i);
    uint32_t value = 0xFFFFFFFF;
    ASSERT_EQ(service.GetDword(path.c_str(), &value), 0) << i;
    EXPECT_EQ(value, static_cast<uint32_t>(i));
  }
  uint32_t value = 0;
  EXPECT_EQ(service.GetDword(L"zecfg://usercfg/Survivor/K0", &value), 0);
  EXPECT_EQ(service.SetDword(L"zecfg://usercfg/After/Write", 1), 0) << "the store is still writable";
}

}  // namespace
