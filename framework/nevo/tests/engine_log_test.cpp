// The engine's logging rule as a part's log file shows it: a classic line when no host
// logger stands behind the part, a record whenever the channel has the level on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_logger.h"
#include "journal_fixture.h"
#include "tyk/framework/nevo/bxlog_channel.h"
#include "tyk/framework/nevo/engine_log.h"

namespace nevo_test {
namespace {

// Given to every HostLogger the cases build; the received record's layout follows from it, so the
// checks below find arguments through first_argument_slot and not through fixed positions.
constexpr DWORD kHostFlags = 1u << 16;  // variant 1
// One default-constructed message_ids object, passed to every channel a case creates.
bxlog::message_ids g_component;

class EngineLogTest : public JournalTest {};

// Each case pairs a rule with what the part holds, and says whether the classic line must be the
// last line of the process log and whether the host logger must receive exactly one record.
TEST_F(EngineLogTest, ClassicLineOnlyWithoutAHostLogger) {
  using tyk::nevo::log_rule;
  // What the holder is set to before the call: empty, a channel over an empty holder, a channel
  // over the host logger, or the host logger itself.
  enum class Given { nothing, channel_around_none, channel_around_host, host_logger };
  const struct {
    const char* name;
    log_rule rule;
    Given given;
    bool classic;
    bool record;
  } cases[] = {
      // A part that holds a channel object.
      {"channel around none", log_rule::channel_object, Given::channel_around_none, true, false},
      {"channel around host", log_rule::channel_object, Given::channel_around_host, false, true},
      {"no channel object", log_rule::channel_object, Given::nothing, true, false},
      {"host logger, not a channel", log_rule::channel_object, Given::host_logger, true, true},
      // A part that holds only the logger holder.
      {"holder of none", log_rule::logger_holder, Given::nothing, true, false},
      {"holder of host", log_rule::logger_holder, Given::host_logger, false, true},
      {"holder of a channel around none", log_rule::logger_holder, Given::channel_around_none, true, false},
      // The notifier's exception lines.
      {"always, host", log_rule::always, Given::host_logger, true, true},
  };
  // The classic logger's tag "nevo_store" is what makes the expected line read "5 nevo_store:
  // ...".
  const tyk::log::logging_base classic(nullptr, "nevo_store");
  int n = 0;
  for (const auto& c : cases) {
    // A fresh host per case, so received() holds only this case's record; a max level of 6 admits
    // the warning's record level 3.
    HostLogger host(kHostFlags, 6);
    bxlog::logger_holder held;
    switch (c.given) {
      case Given::nothing:
        break;
      case Given::channel_around_none:
        held = bxlog::channel::create(bxlog::logger_holder(), g_component);
        break;
      case Given::channel_around_host:
        held = bxlog::channel::create(host.holder(), g_component);
        break;
      case Given::host_logger:
        held = host.holder();
        break;
    }
    // The classic line is written at level 5 and the record at level 3, as the checks below show.
    static tyk::nevo::log_point warning{5, 3, "storage_manager.save_value.fail nevo isn't running [network:'%s', n:%d]"};
    // n grows per case, so a classic line left by an earlier case can never match this case's
    // expected text.
    tyk::nevo::engine_log(warning, c.rule, classic, held, std::string("{N}"), ++n);
    // Drops the holder, and any channel built on the host, before the host is destroyed, since its
    // destructor expects no references left.
    held = bxlog::logger_holder();

    const std::string line = "5 nevo_store: storage_manager.save_value.fail nevo isn't running [network:'{N}', n:" +
                             std::to_string(n) + "]";
    const std::vector<std::string> lines = logged();
    // Only the last logged line counts: a matching line must have come from this call.
    const bool found = !lines.empty() && lines.back() == line;
    EXPECT_EQ(found, c.classic) << c.name;
    EXPECT_EQ(host.received().size(), c.record ? 1u : 0u) << c.name;
    if (c.record) {
      const Received r = host.received()[0];
      EXPECT_EQ(r.level, 3) << c.name;
      // The string argument is read at first_argument_slot + 1 and the number at + 2, the number
      // as four bytes through u32.
      EXPECT_EQ(r.slots[r.first_argument_slot + 1], "{N}") << c.name;
      EXPECT_EQ(r.u32(r.first_argument_slot + 2), static_cast<DWORD>(n)) << c.name;
    }
  }
}

// With the threshold at 3, the level 0 classic line is dropped and only the level 7 one is logged.
TEST_F(EngineLogTest, ThresholdStillDecidesClassicLines) {
  process_logger()->set_level(3);
  const tyk::log::logging_base classic(nullptr, "nevo");
  static tyk::nevo::log_point debug{0, 5, "part.op.start [x:%d]"};
  static tyk::nevo::log_point error{7, 2, "part.op.fail [x:%d]"};
  // An empty holder under the logger_holder rule sends both points to the classic logger, so only
  // the threshold decides.
  const bxlog::logger_holder none;
  tyk::nevo::engine_log(debug, tyk::nevo::log_rule::logger_holder, classic, none, 1);
  tyk::nevo::engine_log(error, tyk::nevo::log_rule::logger_holder, classic, none, 2);
  EXPECT_EQ(logged(), std::vector<std::string>{"7 nevo: part.op.fail [x:2]"});
}

}  // namespace
}  // namespace nevo_test
