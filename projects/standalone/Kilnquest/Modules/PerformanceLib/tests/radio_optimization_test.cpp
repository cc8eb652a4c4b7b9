// The Bluetooth and Wi-Fi optimisations on a machine: off at once or after the idle time
// under the custom profile, the user's state back under profile 0, outside changes taken
// as the user's wish unless they report the optimisation's own switch, and the ratings.
// The machine's clock is moved for the idle ticks.
#include <thread>
#include <vector>

#include "optimization_records.h"
#include "radio_fixture.h"
#include "radio_optimization.h"
#include "wifi_adapter_switch.h"

namespace {

using namespace radio_test;

class RadioOptimizationTest : public RadioTest {
 protected:
  // Moves the clock one tick on and waits until the optimisation has logged it.
  void Tick(const std::string& logged) {
    const size_t before = CountLogged(logged);
    Advance(30000);
    ASSERT_TRUE(WaitLogged(logged, before + 1)) << logged;
  }
  std::unique_ptr<IPerformanceOptimization> Bluetooth() { return Build(Record(OptimizationTypeBluetooth)); }
  std::unique_ptr<IPerformanceOptimization> Wifi() { return Build(Record(OptimizationTypeWifi)); }
  // The recorded state the user wants of a radio the optimisation holds off; empty when
  // there is none.
  static std::wstring Wish(const wchar_t* radio) { return RecordOf(batt::records::kRadios, radio); }
  static void ExpectStatus(IPerformanceOptimization& o, int32_t max, int32_t custom) {
    OptimizationStatus status = o.GetStatus();
    EXPECT_EQ(status.maxGain, max);
    EXPECT_EQ(status.customGain, custom);
  }
};

TEST_F(RadioOptimizationTest, BluetoothGoesOffAtOnceUnderCustomAndTheUsersStateComesBackUnderZero) {
  auto bt = Bluetooth();
  EXPECT_EQ(bt->GetName(), L"Bluetooth optimization");
  EXPECT_EQ(bt->GetGroup(), 3u);
  EXPECT_TRUE(LoggedLine("No user default bluetooth status, using current"));
  ExpectStatus(*bt, 1, 4);  // on, nothing connected, "off at once" (the unset custom value)
  EXPECT_TRUE(bt->Apply(1));
  EXPECT_TRUE(BluetoothOn()) << "the max profile leaves the radio alone";
  EXPECT_TRUE(bt->Apply(2));
  EXPECT_FALSE(BluetoothOn());
  ExpectStatus(*bt, 1, 4);
  // The user's state was recorded before the radio went off; the radio's own report of
  // that switch is no wish of the user's.
  EXPECT_EQ(Wish(L"bluetooth"), L"1");
  bt->ChangeCallbackEx(0);
  EXPECT_EQ(Wish(L"bluetooth"), L"1");
  EXPECT_EQ(SettingDword(kUserBluetoothState), 0xFFFFFFFFu) << "nothing outside changed the radio";
  EXPECT_TRUE(bt->Apply(0));
  EXPECT_TRUE(BluetoothOn());
  EXPECT_EQ(Wish(L"bluetooth"), L"") << "the radio is back: the record goes";
  ExpectStatus(*bt, 1, 4);

  // Then the user switches it off: that is kept, and profile 0 leaves it off.
  Machine("radio bt off");
  bt->ChangeCallbackEx(0);
  EXPECT_TRUE(LoggedLine("Detected external change in bluetooth state, 0"));
  EXPECT_EQ(SettingDword(kUserBluetoothState), 0u);
  ExpectStatus(*bt, 4, 4);
  EXPECT_TRUE(bt->Apply(2));
  EXPECT_TRUE(bt->Apply(0));
  EXPECT_FALSE(BluetoothOn());
  EXPECT_TRUE(bt->Revert()) << "already as the user wants it";

  // A new object takes the stored wish, not the radio's state.
  bt.reset();
  Machine("radio bt on");
  auto again = Bluetooth();
  EXPECT_TRUE(again->Apply(2));
  EXPECT_TRUE(again->Apply(0));
  EXPECT_FALSE(BluetoothOn());
}

TEST_F(RadioOptimizationTest, AfterIdleTheRadioGoesOffWithNothingConnectedAndAConnectionRestartsTheCount) {
  SetAndDrain(kTurnOffBluetooth, 1);
  SetAndDrain(kBluetoothIdle, 60);  // two ticks
  auto bt = Bluetooth();
  EXPECT_TRUE(bt->Apply(2));
  ExpectStatus(*bt, 1, 2);
  Tick("Idle bluetooth tick: 1 ticks left");
  EXPECT_TRUE(BluetoothOn());
  Machine(std::string("bt connect ") + kHeadphones);
  ExpectStatus(*bt, 0, 3);
  Tick("Idle bluetooth tick: connected, 2 ticks left");
  Machine(std::string("bt disconnect ") + kHeadphones);
  Tick("Idle bluetooth tick: 1 ticks left");
  EXPECT_TRUE(BluetoothOn()) << "the count started again";
  Tick("Idle bluetooth tick: 0 ticks left");
  EXPECT_TRUE(eventually([] { return !BluetoothOn(); }));
  ExpectStatus(*bt, 1, 4);
  // Profile 0 ends the timer and puts the radio back.
  EXPECT_TRUE(bt->Apply(0));
  EXPECT_TRUE(BluetoothOn());
  const size_t ticks = CountLogged("Idle bluetooth tick");
  Advance(30000);
  Advance(30000);
  Sleep(300);
  EXPECT_EQ(CountLogged("Idle bluetooth tick"), ticks);
}

TEST_F(RadioOptimizationTest, TheIdleTimeIsCountedInThirtySecondTicks) {
  struct Case {
    const wchar_t* key;
    int32_t seconds;
    int32_t ticks;
  } cases[] = {{kBluetoothIdle, 0, 6},    {kBluetoothIdle, -5, 6},   {kBluetoothIdle, 59, 1},
               {kBluetoothIdle, 180, 6},  {kBluetoothIdle, 200, 6},  {kWifiIdle, 90, 3}};
  SetAndDrain(kTurnOffBluetooth, 1);
  SetAndDrain(kTurnOffWifi, 1);
  Machine("wifi disconnect");
  auto bt = Bluetooth();
  auto wifi = Wifi();
  for (const auto& c : cases) {
    const bool bluetooth = c.key == kBluetoothIdle;
    SCOPED_TRACE(c.seconds);
    SetAndDrain(c.key, static_cast<uint32_t>(c.seconds));
    auto& o = bluetooth ? *bt : *wifi;
    ASSERT_TRUE(o.Apply(2));
    Tick(std::string("Idle ") + (bluetooth ? "bluetooth" : "wifi") + " tick: " + std::to_string(c.ticks - 1) +
         " ticks left");
    ASSERT_TRUE(o.Apply(0));
  }
}

TEST_F(RadioOptimizationTest, ChoosingLeaveAloneUnderCustomStopsTheIdleCount) {
  SetAndDrain(kTurnOffBluetooth, 1);
  SetAndDrain(kBluetoothIdle, 30);  // one tick
  auto bt = Bluetooth();
  EXPECT_TRUE(bt->Apply(2));
  SetAndDrain(kTurnOffBluetooth, 0);
  EXPECT_TRUE(LoggedLine("BluetoothOptimization::SettingNotificationHandler new settings: 0"));
  Advance(30000);
  Advance(30000);
  Sleep(300);
  EXPECT_EQ(CountLogged("Idle bluetooth tick"), 0u);
  EXPECT_TRUE(BluetoothOn());
  ExpectStatus(*bt, 1, 2);
  // "Off at once" acts at once under the custom profile.
  SetAndDrain(kTurnOffBluetooth, 2);
  EXPECT_FALSE(BluetoothOn());
}

TEST_F(RadioOptimizationTest, WifiGoesOffUnderCustomAndComesBackOnlyWhenTheUserWantsIt) {
  auto wifi = Wifi();
  EXPECT_EQ(wifi->GetName(), L"Wifi optimization");
  EXPECT_TRUE(LoggedLine("No user default wifi status, using current"));
  EXPECT_TRUE(wifi->Apply(1));
  EXPECT_EQ(WlanInterfaces(), 1);
  EXPECT_TRUE(wifi->Apply(2));
  EXPECT_EQ(WlanInterfaces(), 0) << "the adapter is disabled";
  ExpectStatus(*wifi, 1, 4);
  // The report of the optimisation's own switch is no wish of the user's.
  wifi->ChangeCallbackEx(0);
  EXPECT_EQ(Wish(L"wifi"), L"1") << "recorded before the adapter went off";
  EXPECT_EQ(SettingDword(kUserWifiState), 0xFFFFFFFFu);
  EXPECT_TRUE(wifi->Apply(0));
  EXPECT_EQ(WlanInterfaces(), 1);
  EXPECT_EQ(Wish(L"wifi"), L"");
  EXPECT_TRUE(eventually([] { return IsWlanConnected(); })) << "its network connection made again";
  EXPECT_TRUE(wifi->Revert()) << "an interface exists: nothing to do";

  // The user switches Wi-Fi off: Wi-Fi stays off under profile 0.
  Machine("adapter disable wifi");
  wifi->ChangeCallbackEx(0);
  EXPECT_TRUE(LoggedLine("Detected external change in wifi state, 0"));
  EXPECT_EQ(SettingDword(kUserWifiState), 0u);
  EXPECT_TRUE(wifi->Apply(2));
  EXPECT_TRUE(wifi->Apply(0));
  EXPECT_EQ(WlanInterfaces(), 0);
  ExpectStatus(*wifi, 4, 4);
}

// The system reports the changes in their order, the optimisation's own among the user's,
// and may lose one: a report of a state one of the optimisation's switches whose reports
// are still to come set is that switch's own; any other is the user's wish, however soon
// after the switch it comes. Each row: the radio and the stored wish before, the profiles
// applied, then the steps (a switch of the user's, or none, and the report that follows),
// and the radio after profile 0.
TEST_F(RadioOptimizationTest, EveryReportButTheOneOfTheOptimisationsOwnSwitchIsTheUsersWish) {
  struct Step {
    const char* userSwitch;  // a kqmachine command, or null: nothing changes now
    int32_t report;
    bool users;  // taken as the user's wish (logged as an outside change)
  };
  struct Case {
    const char* what;
    bool on, wish;
    std::vector<int32_t> profiles;
    std::vector<Step> steps;
    bool onAfterZero;
  } cases[] = {
      {"off already, then switched on by the user", false, false, {2}, {{"radio bt on", 1, true}}, true},
      {"switched off, then the switch's report", true, true, {2}, {{nullptr, 0, false}}, true},
      {"the switch's report, then the user's on and off",
       true, true, {2}, {{nullptr, 0, false}, {"radio bt on", 1, true}, {"radio bt off", 0, true}}, false},
      {"the user's on made before the switch, reported after it",
       true, false, {2}, {{nullptr, 1, true}, {nullptr, 0, false}}, true},
      {"three switches reported after the last", true, true, {2, 0, 2},
       {{nullptr, 0, false}, {nullptr, 1, false}, {nullptr, 0, false}}, true},
      {"a switch whose report never came, then the user's on and off",
       true, true, {2}, {{"radio bt on", 1, true}, {"radio bt off", 0, true}}, false},
      // A report lost between its switch and the next of the other state: the next report
      // of either still tells the optimisation's switch from the user's.
      {"the restore's report lost between two switches off", true, true, {2, 0, 2},
       {{nullptr, 0, false}, {nullptr, 0, false}}, true},
      {"the restore's report lost between two switches off, then the user's on and off", true, true, {2, 0, 2},
       {{nullptr, 0, false}, {nullptr, 0, false}, {"radio bt on", 1, true}, {"radio bt off", 0, true}}, false},
      {"a restore whose report never came, then a switch off", false, true, {0, 2}, {{nullptr, 0, false}}, true},
      {"a restore whose report never came, a switch off, then the user's on and off", false, true, {0, 2},
       {{nullptr, 0, false}, {"radio bt on", 1, true}, {"radio bt off", 0, true}}, false},
      {"a switch off whose report never came, then a restore", true, true, {2, 0}, {{nullptr, 1, false}}, true},
      {"a switch off whose report never came, a restore, then the user's off", true, true, {2, 0},
       {{nullptr, 1, false}, {"radio bt off", 0, true}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Machine(c.on ? "radio bt on" : "radio bt off");
    SetAndDrain(kUserBluetoothState, c.wish ? 1 : 0);
    auto bt = Bluetooth();
    for (int32_t profile : c.profiles) ASSERT_TRUE(bt->Apply(profile));
    for (const auto& step : c.steps) {
      if (step.userSwitch) Machine(step.userSwitch);
      const size_t wishes = CountLogged("Detected external change in bluetooth state");
      bt->ChangeCallbackEx(step.report);
      EXPECT_EQ(CountLogged("Detected external change in bluetooth state"), wishes + (step.users ? 1 : 0))
          << step.report;
    }
    ASSERT_TRUE(bt->Apply(0));
    EXPECT_EQ(BluetoothOn(), c.onAfterZero);
    EXPECT_TRUE(batt::records::Names(batt::records::kRadios).empty());
  }
}

// A radio of the optimisation's own kept in memory, whose reads can be held: the reading
// thread keeps the optimisation's state lock meanwhile.
class HeldRadio final : public RadioOptimization {
 public:
  explicit HeldRadio(const OptimizationDescriptor& descriptor)
      : RadioOptimization(descriptor, kBluetoothIdle, kUserBluetoothState) {
    Load(L"No user default held radio status, using current");
  }
  ~HeldRadio() override {
    Shutdown();
    CloseHandle(reading);
    CloseHandle(release);
  }
  int32_t GetType() override { return OptimizationTypeBluetooth; }
  std::wstring GetName() override { return L"held radio"; }

  // The next read waits for Release, once it has set `reading`.
  void HoldNextRead() { hold = true; }
  void Release() { SetEvent(release); }

  std::atomic<bool> on{true};
  HANDLE reading = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);

 private:
  bool SwitchOffLocked() override {
    on = false;
    return true;
  }
  bool RestoreLocked() override {
    bool now = true;
    const bool read = ReadRadioOn(now);
    if (read && now == userState) return true;
    on = userState;
    if (read) OwnSwitch(userState);
    return true;
  }
  bool ReadRadioOn(bool& state) override {
    if (hold.exchange(false)) {
      SetEvent(reading);
      WaitForSingleObject(release, INFINITE);
    }
    state = on;
    return true;
  }
  bool IsConnected() override { return false; }
  const wchar_t* RadioName() const override { return L"held"; }

  std::atomic<bool> hold{false};
};

// Reports that come while the optimisation holds its state lock (a read of the radio under
// way) are judged once it lets go, in their turn: the user's is the user's wish, the
// optimisation's own switch's is not, however many came meanwhile.
TEST_F(RadioOptimizationTest, AReportThatFindsTheOptimisationBusyIsJudgedOnceItLetsGo) {
  // What holds the lock through the read: the ratings asked, a restore under profile 0
  // (after profile 2), a revert.
  enum class Busy { Status, Restore, Revert };
  struct Case {
    const char* what;
    Busy busy;
    std::vector<int32_t> reports;  // while the read is held
    std::vector<int32_t> after;    // once it is done
    size_t wishes;                 // outside changes logged, at most
    size_t fewestWishes;
    uint32_t wish;                 // the stored wish at the end
  } cases[] = {
      {"the user's off", Busy::Status, {0}, {}, 1, 1, 0},
      {"the user's off and on", Busy::Status, {0, 1}, {}, 2, 2, 1},
      {"the switch off's report during the restore", Busy::Restore, {0}, {1, 0}, 1, 1, 0},
      {"the user's off during a revert", Busy::Revert, {0}, {}, 1, 1, 0},
      // Past the bound pairs go, the first and the last kept: fewer wishes, the last one right.
      {"ten thousand changes of the user's", Busy::Status, std::vector<int32_t>(10000, 0), {}, 16, 1, 0},
  };
  auto& many = cases[std::size(cases) - 1].reports;  // the user's off and on, in turn
  for (size_t i = 0; i < many.size(); i += 2) many[i] = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetAndDrain(kUserBluetoothState, 1);
    const size_t before = CountLogged("Detected external change in held state");
    HeldRadio radio(Record(OptimizationTypeBluetooth));
    if (c.busy == Busy::Restore) {
      ASSERT_TRUE(radio.Apply(2));
    }
    radio.HoldNextRead();
    std::thread busy([&] {
      if (c.busy == Busy::Status)
        radio.GetStatus();
      else if (c.busy == Busy::Restore)
        radio.Apply(0);
      else
        radio.Revert();
    });
    ASSERT_EQ(WaitForSingleObject(radio.reading, 30000), WAIT_OBJECT_0);
    for (int32_t report : c.reports) radio.ChangeCallbackEx(report);
    EXPECT_EQ(CountLogged("Detected external change in held state"), before) << "nothing judged while busy";
    radio.Release();
    busy.join();
    for (int32_t report : c.after) radio.ChangeCallbackEx(report);
    const size_t wishes = CountLogged("Detected external change in held state") - before;
    EXPECT_LE(wishes, c.wishes);
    EXPECT_GE(wishes, c.fewestWishes);
    EXPECT_EQ(SettingDword(kUserBluetoothState), c.wish);
  }
}

// The service ends with the radios off (a shutdown keeps the custom profile): the next
// run's optimisations bring back what the user had, not what they find. Once they are
// back nothing of that run's wish is left: a choice the user makes while no run holds
// the radios off (the service stopped) is the wish of the next run.
TEST_F(RadioOptimizationTest, ARadioSwitchedOffByAnEarlierRunComesBackAsTheUserHadIt) {
  Bluetooth()->Apply(2);
  Wifi()->Apply(2);
  ASSERT_FALSE(BluetoothOn());
  ASSERT_EQ(WlanInterfaces(), 0);
  EXPECT_TRUE(Bluetooth()->Apply(0));
  EXPECT_TRUE(Wifi()->Apply(0));
  EXPECT_TRUE(BluetoothOn());
  EXPECT_EQ(WlanInterfaces(), 1);
  EXPECT_TRUE(batt::records::Names(batt::records::kRadios).empty());

  Machine("radio bt off");
  Machine("adapter disable wifi");
  for (int profile : {1, 2}) {
    SCOPED_TRACE(profile);
    auto bt = Bluetooth();
    auto wifi = Wifi();
    EXPECT_TRUE(bt->Apply(profile));
    EXPECT_TRUE(wifi->Apply(profile));
    EXPECT_TRUE(bt->Apply(0));
    EXPECT_TRUE(wifi->Apply(0));
    EXPECT_FALSE(BluetoothOn());
    EXPECT_EQ(WlanInterfaces(), 0);
  }
  EXPECT_TRUE(batt::records::Names(batt::records::kRadios).empty());
}

TEST_F(RadioOptimizationTest, TheWifiRecordIsWrittenBackWhenTheOptimisationGoes) {
  Machine("settings set zecfg://usercfg/Performance/WifiEnable 1");
  Machine("settings set zecfg://usercfg/Performance/BluetoothEnable 1");
  auto wifi = Wifi();
  EXPECT_TRUE(wifi->Apply(2));
  wifi.reset();
  EXPECT_EQ(SettingDword(L"zecfg://usercfg/Performance/WifiEnable"), 0u);
  EXPECT_EQ(SettingDword(L"zecfg://usercfg/Performance/BluetoothEnable"), 1u);
}

}  // namespace
