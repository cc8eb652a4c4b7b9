// The engine log channel against a host logger built here: level questions, record layout,
// channel objects, the argument limit, time stamps and the module identity.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "exceptions/exceptions.h"
#include "host_logger.h"
#include "kq/testing/build_id.h"
#include "kq/testing/machine_test.h"
#include "tyk/framework/nevo/bxlog_channel.h"
#include "tyk/framework/nevo/engine_log.h"

namespace nevo_test {
namespace {

// flags word: front slots, layer slots, variant, time stamp.
constexpr DWORD flags(BYTE front, BYTE layers, BYTE variant, bool stamp = false) {
  // Packs the four fields into one word: front slots in bits 0–7, layer slots in bits 8–15, the
  // variant in bits 16–23 and bit 24 when a time stamp is wanted; for example flags(2, 1, 3) gives
  // 0x030102.
  return front | layers << 8 | variant << 16 | (stamp ? 1u << 24 : 0u);
}

// Shared id sets whose identity(n) the tests compare against what the host receives; the channel
// test matches g_component.identity(1) with the filled layer slot.
bxlog::message_ids g_component;
bxlog::message_ids g_message;

// An empty holder, and a channel made around it, must both answer variant 0 for every level from 1
// to 6, and writes through either must complete even though no logger receives them.
TEST(BxlogTest, WithoutLoggerNothingIsEnabledOrDelivered) {
  const bxlog::logger_holder none;
  const bxlog::logger_holder around_none = bxlog::channel::create(none, g_component);
  for (BYTE level = 1; level <= 6; ++level) {
    EXPECT_EQ(bxlog::enabled_variant(none, level, 0, 0), 0) << int(level);
    EXPECT_EQ(bxlog::enabled_variant(around_none, level, 0, 0), 0) << int(level);
  }
  bxlog::write(none, g_message.identity(1), 2, "text", 5u);  // built and handed nowhere
  bxlog::write(around_none, g_message.identity(2), 2, "text");
  // The channel object still exists around the empty holder but wraps nothing, while a plain empty
  // holder yields no channel at all.
  EXPECT_EQ(bxlog::channel::of(around_none)->wrapped, nullptr);
  EXPECT_EQ(bxlog::channel::of(none), nullptr);
}

TEST(BxlogTest, RecordLayoutOfAHostLogger) {
  // Host with two front slots, one layer slot and variant 3, enabled up to level 4.
  HostLogger host(flags(2, 1, 3), 4);
  {
    const bxlog::logger_holder holder = host.holder();
    // Level 4 is within the host's limit, so its variant is reported; level 5 is above it and
    // gives 0.
    EXPECT_EQ(bxlog::enabled_variant(holder, 4, 0, 0), 3);
    EXPECT_EQ(bxlog::enabled_variant(holder, 5, 0, 0), 0);
    // A holder taken straight from the host is not a channel.
    EXPECT_EQ(bxlog::channel::of(holder), nullptr);
    // The write sits in the inner scope so that the holder is gone before the release count is
    // checked.
    bxlog::write(holder, g_message.identity(3), 4, std::string("text"), 7u);
  }
  ASSERT_EQ(host.received().size(), 1u);
  const Received r = host.received()[0];
  EXPECT_EQ(r.level, 4);
  EXPECT_EQ(r.identity, g_message.identity(3));
  EXPECT_EQ(r.flags, 0u);
  EXPECT_EQ(r.time_stamp, 0u);
  // Slots 0 and 1 are the front slots; the one declared layer slot is reserved at index 2, so
  // arguments start at 3 even though no layer wrote it.
  EXPECT_EQ(r.front_slots, 2);
  EXPECT_EQ(r.next_layer_slot, 2);  // no layer filled its slot
  EXPECT_EQ(r.first_argument_slot, 3);
  // The std::string takes two slots, its length 4 and then its characters, and 7u takes one more:
  // slots 3, 4 and 5.
  ASSERT_EQ(r.next_argument_slot, 6);  // length, characters, value
  EXPECT_EQ(r.u32(3), 4u);
  EXPECT_EQ(r.slots[4], "text");
  EXPECT_EQ(r.u32(5), 7u);
  EXPECT_EQ(host.releases(), 1);  // the last holder went
}

TEST(BxlogTest, ChannelAddsOneLayerSlotAndItsFlag) {
  // Host with one front slot, no layer slots and variant 1, enabled up to level 5.
  HostLogger host(flags(1, 0, 1), 5);
  {
    const bxlog::logger_holder channel = bxlog::channel::create(host.holder(), g_component);
    EXPECT_EQ(host.references(), 1);  // the channel's own
    const bxlog::logger* head = channel.get();
    // The channel's head keeps the host's one front slot, adds one layer slot to its zero, reports
    // variant 2 instead of 1 and carries this module's identity.
    EXPECT_EQ(bxlog::front_slots(head->flags), 1);
    EXPECT_EQ(bxlog::layer_slots(head->flags), 1);
    EXPECT_EQ(bxlog::variant(head->flags), 2);
    EXPECT_EQ(head->identity, bxlog::get_module_identity());

    // The channel follows the host's level limit of 5 but answers with its own variant.
    EXPECT_EQ(bxlog::enabled_variant(channel, 5, 0, 0), 2);
    EXPECT_EQ(bxlog::enabled_variant(channel, 6, 0, 0), 0);
    // Both queries, the enabled and the disabled level, reached the host, so the channel leaves
    // the level decision to the host.
    EXPECT_EQ(host.filters(), (std::vector<DWORD>{0x20, 0x20}));  // the channel's filter bit added
    bxlog::write(channel, g_message.identity(2), 5, 42u);

    // The host answers this open with 7; closing that value through the head's sink must arrive at
    // the host.
    EXPECT_EQ(head->open(channel.get(), 0, bxlog::get_module_identity()), 7u);  // forwarded
    head->sink->close(head->sink, 7);
  }
  // When the inner scope ends the channel drops its one reference, so the count returns to 0 and
  // the host saw a single release.
  EXPECT_EQ(host.closed(), std::vector<DWORD>{7});
  EXPECT_EQ(host.references(), 0);
  EXPECT_EQ(host.releases(), 1);

  ASSERT_EQ(host.received().size(), 1u);
  const Received r = host.received()[0];
  // A record that passed through a channel carries the channel flag.
  EXPECT_EQ(r.flags, bxlog::record_flag_channel);
  EXPECT_EQ(r.front_slots, 1);
  EXPECT_EQ(r.next_layer_slot, 2);  // exactly one layer slot, filled
  EXPECT_EQ(r.first_argument_slot, 2);
  ASSERT_EQ(r.next_argument_slot, 3);
  // The filled layer slot at index 1 holds the component identity for the host's variant 1, not
  // for the channel's variant 2.
  EXPECT_EQ(r.pointer(1), g_component.identity(1));  // the component's identity for variant 1
  EXPECT_EQ(r.u32(2), 42u);
}

TEST(BxlogTest, ChannelAroundAnOffVariantReportsNothingEnabled) {
  // Variant 0 on the host leaves every level off, so the channel reports 0 and keeps component 0.
  HostLogger host(flags(0, 0, 0), 6);
  const bxlog::logger_holder channel = bxlog::channel::create(host.holder(), g_component);
  EXPECT_EQ(bxlog::enabled_variant(channel, 2, 0, 0), 0);
  EXPECT_EQ(bxlog::channel::of(channel)->component, 0u);
}

// At most 32 argument descriptors: the plain logger keeps values 0 to 31 of 33, the channel keeps
// 31 because its layer slot uses one descriptor.
TEST(BxlogTest, ArgumentsBeyondTheThirtySecondDescriptorAreDropped) {
  HostLogger host(flags(0, 0, 1), 6);
  const bxlog::logger_holder plain = host.holder();
  const bxlog::logger_holder channel = bxlog::channel::create(plain, g_component);
  for (const bxlog::logger_holder* holder : {&plain, &channel}) {
    bxlog::record r(*holder, g_message.identity(1), 2, holder->get()->flags);
    for (DWORD i = 0; i < 33; ++i) r.add_u32(i);
    r.write();
  }
  // A text needs two descriptors: with one left it is dropped whole.
  bxlog::record r(plain, g_message.identity(1), 2, plain.get()->flags);
  for (DWORD i = 0; i < 31; ++i) r.add_u32(i);
  r.add_string("late", 4);
  r.write();

  const std::vector<Received> got = host.received();
  ASSERT_EQ(got.size(), 3u);
  const size_t expected_values[] = {32, 31, 31};  // the channel's layer slot takes one
  for (size_t k = 0; k < got.size(); ++k) {
    const size_t first = got[k].first_argument_slot;
    ASSERT_EQ(got[k].next_argument_slot, first + expected_values[k]) << k;
    // Each kept value equals its position, so it is always the trailing arguments that are
    // dropped.
    for (size_t i = first; i < got[k].next_argument_slot; ++i) EXPECT_EQ(got[k].u32(i), i - first) << k;
  }
}

TEST(BxlogTest, TimeStampOnlyWhenTheLoggerAsks) {
  HostLogger stamped(flags(0, 0, 1, true), 6), plain(flags(0, 0, 1), 6);
  auto now = [] {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return static_cast<ULONGLONG>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
  };
  // Reading the system time before and after the write bounds the stamp; the logger without bit 24
  // gets a stamp of 0.
  const ULONGLONG before = now();
  bxlog::write(stamped.holder(), g_message.identity(1), 3);
  const ULONGLONG after = now();
  bxlog::write(plain.holder(), g_message.identity(1), 3);
  ASSERT_EQ(stamped.received().size(), 1u);
  EXPECT_GE(stamped.received()[0].time_stamp, before);
  EXPECT_LE(stamped.received()[0].time_stamp, after);
  EXPECT_EQ(plain.received()[0].time_stamp, 0u);
}

TEST(BxlogTest, ObjectAndZeroTerminatedTextForms) {
  HostLogger host(flags(0, 0, 1), 6);
  const tyk::exceptions::error failure(5, "denied");
  const char* text = "abc";
  // The object form copies the object's raw bytes into a single slot.
  bxlog::write_with_object(host.holder(), g_message.identity(1), 2, failure);
  // The zero-terminated form writes the pointer and then the text with its terminating zero, so
  // "abc" gives four bytes.
  bxlog::write_with_c_string(host.holder(), g_message.identity(1), 2, text);
  const std::vector<Received> got = host.received();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].slots.size(), 1u);
  EXPECT_EQ(got[0].slots[0], std::string(reinterpret_cast<const char*>(&failure), sizeof failure));
  ASSERT_EQ(got[1].slots.size(), 2u);
  EXPECT_EQ(got[1].pointer(0), reinterpret_cast<ULONG_PTR>(text));
  EXPECT_EQ(got[1].slots[1], std::string("abc", 4));
}

TEST(BxlogTest, DisabledLevelBuildsNothing) {
  HostLogger host(flags(0, 0, 1), 3);  // levels up to 3
  auto classic = std::make_shared<RecordingLogger>();
  const tyk::log::logging_base base(classic, "nevo");
  static tyk::nevo::log_point verbose{0, 5, "engine.point.start [value:%d]"};
  static tyk::nevo::log_point warning{5, 3, "engine.point.warn [value:%d]"};
  const bxlog::logger_holder holder = host.holder();
  // Only the warning point reaches the host; with log_rule::logger_holder and a host logger
  // present, the classic logger gets neither line.
  tyk::nevo::engine_log(verbose, tyk::nevo::log_rule::logger_holder, base, holder, 1);
  EXPECT_TRUE(host.received().empty());
  EXPECT_EQ(classic->calls(), 0);  // a host logger stands behind: no classic line either
  tyk::nevo::engine_log(warning, tyk::nevo::log_rule::logger_holder, base, holder, 2);
  ASSERT_EQ(host.received().size(), 1u);
  EXPECT_EQ(host.received()[0].identity, warning.ids.identity(1));
  // The two points carry different identities, so the received identity shows which one was
  // written.
  EXPECT_NE(warning.ids.identity(1), verbose.ids.identity(1));
  EXPECT_EQ(classic->calls(), 0);
}

// --- module identity -----------------------------------------------------------------

TEST(BxlogTest, ModuleIdentityOfAProgramWithBuildId) {
  // State 1 and an identity of 20 bytes: 16 taken from the first 16 bytes of the executable's
  // build-id, then a 4-byte age that must be 1.
  const bxlog::module_identity* id = bxlog::get_module_identity();
  EXPECT_EQ(id, bxlog::get_module_identity());  // built once
  ASSERT_EQ(id->state, 1);
  EXPECT_EQ(id->identity_size, 20);
  EXPECT_EQ(id->image_base, reinterpret_cast<ULONG_PTR>(GetModuleHandleW(nullptr)));
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // The recorded path must equal the resolved path of the running executable, with path_length
  // giving its size.
  EXPECT_EQ(std::string(id->path, id->path_length), exe);
  const std::vector<unsigned char> build_id = kq::testing::build_id_of(exe);
  ASSERT_GE(build_id.size(), 16u);
  EXPECT_EQ(std::vector<BYTE>(id->guid_and_age, id->guid_and_age + 16),
            std::vector<BYTE>(build_id.begin(), build_id.begin() + 16));
  DWORD age;
  std::memcpy(&age, id->guid_and_age + 16, sizeof age);
  EXPECT_EQ(age, 1u);
}

class ModuleIdentityProgramTest : public kq::testing::MachineTest {};

TEST_F(ModuleIdentityProgramTest, ServiceHasOneAndAProgramWithoutBuildIdHasNone) {
  // The service links as this test program does: with a build-id.
  EXPECT_GE(kq::testing::build_id_of(bin_dir() + "/KilnquestSvc").size(), 16u);
  std::string output;
  // A program built without a build-id reports state 255, an identity size of 0 and an empty path.
  ASSERT_EQ(run_tool("nevo_identity_probe identity", &output), 0) << output;
  EXPECT_EQ(output, "state 255 size 0 path 0\n");
}

// Record time stamps follow the system time, from the precise clock or, on a Windows
// without it, from the performance counter.
class PreciseTimeTest : public kq::testing::MachineTest {
 protected:
  // The probe prints how many whole seconds its stamp lies behind the system time it read
  // afterwards; that must be between 0 and 5.
  void expect_system_time() {
    std::string output;
    ASSERT_EQ(run_tool("nevo_identity_probe time", &output), 0) << output;
    const long seconds_behind = std::stol(output);
    EXPECT_GE(seconds_behind, 0);
    EXPECT_LE(seconds_behind, 5);  // the probe read the system time right after the stamp
  }
};

class PreciseTimeWindows7Test : public PreciseTimeTest {
 protected:
  // The image reports OS version 6.1, which puts the probe on the counter path; the same bound
  // must still hold there.
  Json::Value image_overrides() const override { return kq::testing::json(R"({"os": {"major": 6, "minor": 1}})"); }
};

TEST_F(PreciseTimeTest, PreciseClock) { expect_system_time(); }
TEST_F(PreciseTimeWindows7Test, CounterFallback) { expect_system_time(); }

}  // namespace
}  // namespace nevo_test
