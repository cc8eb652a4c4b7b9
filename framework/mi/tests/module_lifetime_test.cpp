// Lifetime objects of modules, destruction callbacks and the version checks, in-process.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "exceptions/exceptions.h"
#include "kq/testing/machine_test.h"
#include "mi/module_lifetime.h"
#include "mi/version_check.h"
#include "tyk/version_check.h"

namespace {

using tyk::mi::ModuleDestructions;
using tyk::mi::ModuleLifetime;
using tyk::mi::module_registration;

// Collects callback names in the order they run; each closure from note captures this, so the
// Recorder must outlive every callback it hands out.
struct Recorder {
  std::vector<std::string> ran;
  std::function<void()> note(std::string name) {
    return [this, name] { ran.push_back(name); };
  }
};

// The last argument is the order, and the third is 0 throughout. Orders 5, 10, 5 are expected to
// run as 10, then the later 5, then the earlier 5. Ids count up from 1 in registration order, so
// the two order-5 entries get 1 and 3.
TEST(ModuleDestructions, RunHighestOrderFirstAndNewestFirstWithinAnOrder) {
  Recorder r;
  ModuleLifetime lifetime;
  module_registration first5, ten, second5;
  lifetime.register_destruction(first5, r.note("first 5"), 0, 5);
  lifetime.register_destruction(ten, r.note("10"), 0, 10);
  lifetime.register_destruction(second5, r.note("second 5"), 0, 5);
  EXPECT_EQ(first5.id, 1u);
  EXPECT_EQ(second5.id, 3u);
  lifetime.run_destructions();
  EXPECT_EQ(r.ran, (std::vector<std::string>{"10", "second 5", "first 5"}));
  // Released after they ran: the finished entries go, quietly; and again after the list.
  first5.release();
  EXPECT_EQ(first5.id, 0u);
  ten.release();
  second5.release();
}

// A released registration and one removed by unregister_destruction both leave without running and
// get id 0. The same module_registration can then be registered again, and the new entry runs when
// the lifetime is destroyed at the end of the block.
TEST(ModuleDestructions, ReleasedRegistrationNeverRuns) {
  Recorder r;
  {
    ModuleLifetime lifetime;
    module_registration kept, dropped;
    lifetime.register_destruction(kept, r.note("kept"), 0, 1);
    lifetime.register_destruction(dropped, r.note("dropped"), 0, 2);
    dropped.release();
    EXPECT_EQ(dropped.id, 0u);
    lifetime.unregister_destruction(kept);
    EXPECT_EQ(kept.id, 0u);
    lifetime.register_destruction(kept, r.note("again"), 0, 1);
  }  // the destructor runs what is pending
  EXPECT_EQ(r.ran, (std::vector<std::string>{"again"}));
}

// With the list marked as running, unregistering b runs every entry ordered ahead of it and then b
// itself. With orders 30, 20, 10 that gives "a 30", "b 20", and c is left pending.
TEST(ModuleDestructions, UnregisterDuringShutdownRunsTheCallbacksAheadFirst) {
  Recorder r;
  auto list = std::make_shared<ModuleDestructions>();
  auto a = list->add(r.note("a 30"), 0, 30);
  auto b = list->add(r.note("b 20"), 0, 20);
  auto c = list->add(r.note("c 10"), 0, 10);
  list->set_running();
  list->unregister(b);
  EXPECT_EQ(r.ran, (std::vector<std::string>{"a 30", "b 20"}));
  EXPECT_NE(b.id, 0u);  // it ran and stays finished until released
  b.release();
  EXPECT_EQ(b.id, 0u);
  // Only the remaining entry runs here; a and b are not run a second time.
  list->run_all();
  EXPECT_EQ(r.ran, (std::vector<std::string>{"a 30", "b 20", "c 10"}));
}

// While "first" (order 10) runs, it adds "late" (order 5) and unregisters "victim" (order 1). The
// same run_all pass then runs late, and victim never runs. late is captured by reference so the
// new registration outlives the callback.
TEST(ModuleDestructions, CallbacksMayRegisterAndUnregisterOthers) {
  Recorder r;
  auto list = std::make_shared<ModuleDestructions>();
  module_registration late, victim;
  victim = list->add(r.note("victim"), 0, 1);
  auto first = list->add(
      [&] {
        r.ran.push_back("first");
        late = list->add(r.note("late"), 0, 5);
        list->unregister(victim);
      },
      0, 10);
  list->run_all();
  EXPECT_EQ(r.ran, (std::vector<std::string>{"first", "late"}));
}

// Id 42 was never handed out by this list, so unregister throws a plain error rather than ignoring
// it.
TEST(ModuleDestructions, UnknownRegistrationIsAnError) {
  auto list = std::make_shared<ModuleDestructions>();
  module_registration stranger{42, list};
  try {
    list->unregister(stranger);
    FAIL() << "no exception";
  } catch (const tyk::exceptions::error& e) {
    EXPECT_STREQ(e.what(), "Callback not found");
  }
}

// Order 2 runs before order 1, so the throw leaves run_all before "after" runs. The second run_all
// is expected to return normally having run only "after", so the throwing entry is not tried
// again.
TEST(ModuleDestructions, ThrowingCallbackLeavesTheRestPending) {
  Recorder r;
  auto list = std::make_shared<ModuleDestructions>();
  list->add(r.note("after"), 0, 1);
  list->add([] { throw std::runtime_error("broken"); }, 0, 2);
  EXPECT_THROW(list->run_all(), std::runtime_error);
  EXPECT_TRUE(r.ran.empty());
  list->run_all();
  EXPECT_EQ(r.ran, (std::vector<std::string>{"after"}));
}

// The second registration of the same value throws fatal and leaves the first one in place. A
// neighbouring value shows the lookup is by exact value.
TEST(ModuleLifetime, RegisteringAModuleTwiceIsFatal) {
  ModuleLifetime lifetime;
  lifetime.register_module(0x1234);
  EXPECT_TRUE(lifetime.is_registered(0x1234));
  EXPECT_FALSE(lifetime.is_registered(0x1235));
  try {
    lifetime.register_module(0x1234);
    FAIL() << "no exception";
  } catch (const tyk::exceptions::fatal& e) {
    EXPECT_STREQ(e.what(), "Module is being registered for the second time");
  }
  EXPECT_TRUE(lifetime.is_registered(0x1234));
}

// Minimal interfaces with own versions 1 and 4, and classes implementing them, so the tests can
// build real object and module instances.
class ITestExported : public tyk::InterfaceBase {
 public:
  static constexpr int version = 1;
};
class ITestModule : public tyk::ModuleInterfaceBase {
 public:
  static constexpr int version = 4;
};
class test_object final : public tyk::sdk::implements<test_object, ITestExported> {};
class test_module final : public tyk::sdk::implements_module<test_module, ITestModule> {};

// acquire stores whatever the factory returns into the out parameter, a null pointer included. An
// empty std::function throws std::bad_function_call when called. Acquiring does not make the
// module count as in use.
TEST(ModuleLifetime, AcquireHandsBackWhatTheFactoryGives) {
  ModuleLifetime lifetime;
  auto made = std::make_shared<test_module>();
  std::shared_ptr<tyk::mi::IModule> module;
  lifetime.acquire(module, [&] { return made; });
  EXPECT_EQ(module, made);
  lifetime.acquire(module, [] { return std::shared_ptr<tyk::mi::IModule>(); });
  EXPECT_EQ(module, nullptr);
  EXPECT_THROW(lifetime.acquire(module, nullptr), std::bad_function_call);
  EXPECT_FALSE(lifetime.is_in_use(made.get()));
}

// Once the destructions have run, registering throws fatal and the registration keeps id 0.
TEST(ModuleLifetime, RegistrationAfterTheDestructionsRanIsRefused) {
  ModuleLifetime lifetime;
  lifetime.run_destructions();
  module_registration registration;
  EXPECT_THROW(lifetime.register_destruction(registration, [] {}, 0, 1), tyk::exceptions::fatal);
  EXPECT_EQ(registration.id, 0u);
}

// Every call returns the same non-null object, whose dynamic type is ModuleLifetimeLib.
TEST(ModuleLifetime, ProcessWideObjectIsOne) {
  auto first = tyk::mi::GetModuleLifetimeObject();
  auto second = tyk::mi::GetModuleLifetimeObject();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_NE(dynamic_cast<tyk::mi::ModuleLifetimeLib*>(first.get()), nullptr);
}

// The live counts are process-wide, so the test skips when another module already exists. A module
// counts as one module and one object: two more objects bring the object count to objects + 3.
TEST(LiveCounts, LastModuleGivesOtherObjectsAMomentOnly) {
  if (tyk::mi::detail::live_modules() != 0) GTEST_SKIP() << "another module of this process is alive";
  int32_t objects = tyk::mi::detail::live_objects();
  auto module = std::make_unique<test_module>();
  EXPECT_EQ(tyk::mi::detail::live_modules(), 1);
  EXPECT_EQ(tyk::mi::detail::live_objects(), objects + 1);
  {
    test_object a, b;
    EXPECT_EQ(tyk::mi::detail::live_objects(), objects + 3);
    // Two objects outlive the last module: its destructor waits about 10 ms, then goes.
    ULONGLONG before = GetTickCount64();
    module.reset();
    // The bound is 5 ms, below the wait, because tick counts are coarse.
    EXPECT_GE(GetTickCount64() - before, 5u);
    EXPECT_EQ(tyk::mi::detail::live_modules(), 0);
  }
  // Once a and b leave scope, the object count is back to where it started.
  EXPECT_EQ(tyk::mi::detail::live_objects(), objects);
}

// An exported object reporting chosen versions.
class exported final : public tyk::InterfaceBase {
 public:
  static constexpr int version = 7;
  // Each case sets the three reported versions, so that exactly one check fails, or none.
  exported(int check, int base, int own) : check_(check), base_(base), own_(own) {}
  int version_check_version() const override { return check_; }
  int base_version() const override { return base_; }
  int interface_version() const override { return own_; }
  const void* implementation_tag() const override { return &tyk::sdk::tag_of<exported>::value; }

 private:
  int check_, base_, own_;
};

// The message names modules, which the machine answers for.
using VersionChecks = kq::testing::MachineTest;

// Cases traced: check 3 fails the version-check test (expected 1); base 3 fails the base test
// (expected 2); own 6 fails against 7. The base checks run first, so a wrong own version is
// reported only when both base versions are right.
TEST_F(VersionChecks, ExportedObjectsAreCheckedBeforeTheirOwnVersion) {
  struct Case {
    int check, base, own;
    const char* interface;  // null: passes
    int expected, actual;
  } cases[] = {
      {1, 2, 7, nullptr, 0, 0},
      {3, 2, 7, "class tyk::IVersionCheck<tyk::mi::IExportable>", 1, 3},
      {1, 3, 7, "class tyk::InterfaceBase", 2, 3},
      {1, 2, 6, "class (anonymous namespace)::exported", 7, 6},
  };
  for (const auto& c : cases) {
    exported object(c.check, c.base, c.own);
    try {
      // On the first mismatch this throws, and check_own_version is not reached.
      tyk::mi::check_interface_version(object);
      tyk::mi::check_own_version(object, 7);
      EXPECT_EQ(c.interface, nullptr) << "passed";
    } catch (const tyk::WrongIfcVersion& e) {
      ASSERT_NE(c.interface, nullptr) << e.what();
      std::string text = e.what();
      EXPECT_NE(text.find(std::string("\tInterface: ") + c.interface + "\n\tVersion: " + std::to_string(c.expected)),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("\tImplementation: class (anonymous namespace)::exported\n\tVersion: " + std::to_string(c.actual)),
                std::string::npos)
          << text;
    }
  }
}

}  // namespace
