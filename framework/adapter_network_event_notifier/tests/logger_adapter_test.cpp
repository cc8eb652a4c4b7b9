// The wrapper of a host logger of another module: records reach the host on the wrapper's
// channel, opens name it, level questions go to the host, and the last release closes it.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "host_logger.h"
#include "tyk/framework/nevo/logger_adapter.h"

namespace nevo_engine_test {
namespace {

class LoggerAdapterTest : public EngineTest {};

bxlog::logger_sink* sink_of(nevo_test::HostLogger& host) { return host.get()->sink; }

TEST_F(LoggerAdapterTest, RecordsReachTheHostOnTheAdaptersChannel) {
  nevo_test::HostLogger host(2u << 16, 4);  // variant 2, levels up to 4
  {
    bxlog::logger_holder adapter = bxlog::logger_adapter::create(sink_of(host));
    ASSERT_TRUE(adapter);
    EXPECT_EQ(host.references(), 1);
    EXPECT_EQ(bxlog::variant(adapter.get()->flags), 3);  // variant 2 becomes 3
    EXPECT_EQ(bxlog::enabled_variant(adapter, 4, 0, 0), 3);
    EXPECT_EQ(bxlog::enabled_variant(adapter, 5, 0, 0), 0);  // the host's answer

    static bxlog::message_ids ids;
    bxlog::write(adapter, ids.identity(3), 4, std::string("text"), 42);  // a record of channel 0
    bxlog::record_body named{};
    named.channel = 9;
    adapter.get()->write(adapter.get(), &named);  // a record that names its channel
    const auto received = host.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].channel, 7u);  // what the host's open gave the adapter
    EXPECT_EQ(received[0].identity, ids.identity(3));
    EXPECT_EQ(received[1].channel, 9u);

    EXPECT_EQ(adapter.get()->open(adapter.get(), 0, nullptr), 7u);
    EXPECT_EQ(adapter.get()->open(adapter.get(), 5, nullptr), 5u);
    EXPECT_TRUE(host.closed().empty());
  }
  EXPECT_EQ(host.closed(), std::vector<DWORD>{7});  // closed, then the host's reference dropped
  EXPECT_EQ(host.references(), 0);
  EXPECT_EQ(host.releases(), 1);
}

}  // namespace
}  // namespace nevo_engine_test
