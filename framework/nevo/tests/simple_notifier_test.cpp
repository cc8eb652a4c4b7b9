// One handler slot: registration replaces, a released token clears, a throwing handler is
// logged, and a release waits for a running callback.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host_logger.h"
#include "journal_fixture.h"
#include "kq/testing/event.h"
#include "kq/testing/eventually.h"
#include "kq/testing/hold.h"
#include "tyk/framework/nevo/simple_notifier.h"

namespace nevo_test {
namespace {

struct change_handler {
  virtual ~change_handler() = default;
  virtual void on_changed(int value) = 0;
};

struct Handler : change_handler {
  std::vector<int> values;
  std::function<void(int)> also;
  void on_changed(int value) override {
    values.push_back(value);
    if (also) also(value);
  }
};

using Notifier = tyk::nevo::simple_notifier<change_handler>;

void changed(Notifier& n, int value) {
  n.notify([value](change_handler* h) { h->on_changed(value); });
}

class SimpleNotifierTest : public JournalTest {};

TEST_F(SimpleNotifierTest, SecondHandlerReplacesTheFirstAndAnyReleaseClears) {
  Notifier notifier(nullptr, bxlog::logger_holder());
  Handler first, second;
  changed(notifier, 1);  // no handler: dropped
  auto first_token = notifier.register_handler(&first);
  changed(notifier, 2);
  auto second_token = notifier.register_handler(&second);
  changed(notifier, 3);
  first_token.reset();  // clears whatever handler is set
  changed(notifier, 4);
  EXPECT_EQ(first.values, std::vector<int>{2});
  EXPECT_EQ(second.values, std::vector<int>{3});

  // A handler may register and release from inside its own callback.
  Handler inner;
  std::shared_ptr<Notifier> inner_token;
  second.also = [&](int) { inner_token = notifier.register_handler(&inner); };
  second_token.reset();
  second_token = notifier.register_handler(&second);
  changed(notifier, 5);
  changed(notifier, 6);
  EXPECT_EQ(inner.values, std::vector<int>{6});
}

TEST_F(SimpleNotifierTest, ThrowingHandlerIsLoggedAndTheNextNotificationArrives) {
  HostLogger host(1u << 16, 6);
  Notifier notifier(nullptr, host.holder());
  Handler handler;
  handler.also = [](int value) {
    if (value == 1) throw std::runtime_error("handler broke");
    if (value == 2) throw 42;
  };
  auto token = notifier.register_handler(&handler);
  const size_t before = logged().size();
  struct callback {
    int value;
    void operator()(change_handler* h) const { h->on_changed(value); }
  };
  notifier.notify(callback{1});
  notifier.notify(callback{2});
  notifier.notify(callback{3});
  EXPECT_EQ(handler.values, (std::vector<int>{1, 2, 3}));
  const std::vector<std::string> all = logged();
  const char* name = "class nevo_test::(anonymous namespace)::SimpleNotifierTest_ThrowingHandlerIsLoggedAndTheNextNotificationArrives_Test::TestBody()::callback";
  // Written to the classic log even though a host logger is there, and to the host logger.
  EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()),
            (std::vector<std::string>{
                std::string("7 : simple_notifier.notify.exception STL during callback [handler:'") + name +
                    "', executions:handler broke]",
                std::string("7 : simple_notifier.notify.exception during callback [handler:'") + name + "']"}));
  ASSERT_EQ(host.received().size(), 2u);
  EXPECT_EQ(host.received()[0].level, 2);
  EXPECT_EQ(host.received()[0].slots.back(), "handler broke");
  token.reset();
}

TEST_F(SimpleNotifierTest, ReleaseFromAnotherThreadWaitsForARunningCallback) {
  Notifier notifier(nullptr, bxlog::logger_holder());
  Handler handler;
  kq::testing::Event entered;
  kq::testing::Hold finish;
  std::atomic<bool> callback_done{false};
  handler.also = [&](int) {
    entered.set();
    finish.hold();
    callback_done = true;
  };
  auto token = notifier.register_handler(&handler);
  std::thread notifying([&] { changed(notifier, 1); });
  ASSERT_TRUE(entered.wait());

  std::atomic<bool> released{false};
  kq::testing::Event releasing_started;
  std::thread releasing([&] {
    releasing_started.set();
    token.reset();
    released = true;
    // The release returned: the callback had ended.
    EXPECT_TRUE(callback_done.load());
  });
  ASSERT_TRUE(releasing_started.wait());
  // While the callback runs the release does not return.
  EXPECT_FALSE(kq::testing::eventually([&] { return released.load(); }, std::chrono::milliseconds(100)));
  finish.release();
  releasing.join();
  notifying.join();
  EXPECT_TRUE(released.load());
  changed(notifier, 2);
  EXPECT_EQ(handler.values, std::vector<int>{1});
}

}  // namespace
}  // namespace nevo_test
