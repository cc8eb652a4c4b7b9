// The plug-in registry: look-ups by exact name and interface, replacement, and the end
// of registrations once it is cleared.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "standalone/kelvaran_client.h"
#include "standalone/parameters_extractor.h"
#include "standalone/paths.h"
#include "standalone/plugin_manager.h"
#include "standalone/schedule_timer.h"

namespace {

using namespace tyk::standalone;

// A plug-in of any name that counts its destruction.
class Plugin : public ILibrary {
 public:
  // destroyed may be null, and then the destruction is not counted.
  Plugin(std::wstring name, std::atomic<int>* destroyed = nullptr) : name_(std::move(name)), destroyed_(destroyed) {}
  ~Plugin() override {
    if (destroyed_) ++*destroyed_;
  }
  std::wstring GetName() override { return name_; }

 private:
  std::wstring name_;
  std::atomic<int>* destroyed_;
};

// A plug-in whose destruction waits (bounded) for a thread of its own that looks a
// plug-in up, as a module's destructor waits for its timer callbacks.
class WaitingPlugin : public ILibrary {
 public:
  WaitingPlugin(std::wstring name, std::shared_ptr<IPluginManager> manager, std::atomic<int>* finished)
      : name_(std::move(name)), manager_(std::move(manager)), finished_(finished) {}
  ~WaitingPlugin() override {
    // The promise is shared with the thread so it outlives this destructor if the wait times out,
    // and the thread's own copy of the manager keeps the registry alive for its look-up.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> lookup = done->get_future();
    // Detached: a look-up that cannot get in must not hold the test up past the wait.
    std::thread([manager = manager_, done] {
      manager->Find(L"Other");
      done->set_value();
    }).detach();
    // finished rises only if the look-up completed within 20 seconds, that is, if the registry
    // answered while it was releasing this plug-in.
    if (lookup.wait_for(std::chrono::seconds(20)) == std::future_status::ready) ++*finished_;
  }
  std::wstring GetName() override { return name_; }

 private:
  std::wstring name_;
  std::shared_ptr<IPluginManager> manager_;
  std::atomic<int>* finished_;
};

// Gives each test its own registry rather than the process one, so registrations do not carry over
// between tests.
std::shared_ptr<IPluginManager> fresh_manager() { return std::make_shared<PluginManager>(); }

TEST(PluginManager, FindsByExactNameAndType) {
  auto manager = fresh_manager();
  auto paths = std::make_shared<Paths>(L"Software\\Zentu Software\\Kilnquest");
  manager->Register(paths);
  manager->Register(std::make_shared<Plugin>(L"ScheduleTimer"));

  EXPECT_EQ(GetPlugin<IPaths>(manager), paths);
  EXPECT_EQ(manager->Find(L"Paths"), paths);
  EXPECT_EQ(manager->Find(L"paths"), nullptr) << "names compare with case";
  EXPECT_EQ(manager->Find(L"Paths "), nullptr);
  EXPECT_NE(manager->Find(L"ScheduleTimer"), nullptr);
  // GetPlugin needs the right type as well as the name: a plain Plugin registered as ScheduleTimer
  // is found by name but not as IScheduleTimer.
  EXPECT_EQ(GetPlugin<IScheduleTimer>(manager), nullptr) << "a plug-in of another type under the name";
  for (const wchar_t* name : {L"ParametersExtractor", L"KelvaranClient"}) {
    std::weak_ptr<ILibrary> watch;
    {
      auto other = std::make_shared<Plugin>(name);
      watch = other;
      manager->Register(std::move(other));
    }
    EXPECT_EQ(GetPlugin<IParametersExtractor>(manager), nullptr) << "no extractor under the name";
    EXPECT_EQ(GetPlugin<IKelvaranClient>(manager), nullptr) << "no client under the name";
    // A use count of 1 after the scope means the registry holds the only reference and the typed
    // look-ups kept none.
    EXPECT_EQ(watch.use_count(), 1) << "the look-ups kept no reference";
  }
  EXPECT_EQ(GetPlugin<IPaths>(nullptr), nullptr);
  // Before Clear a null registration throws, and after Clear it is ignored.
  EXPECT_THROW(manager->Register(nullptr), std::invalid_argument);
}

TEST(PluginManager, ASecondPluginOfANameReplacesTheFirst) {
  auto manager = fresh_manager();
  std::atomic<int> destroyed{0};
  manager->Register(std::make_shared<Plugin>(L"RPC", &destroyed));
  auto second = std::make_shared<Plugin>(L"RPC");
  manager->Register(second);
  // The first plug-in had no other owner, so replacing it destroys it at once.
  EXPECT_EQ(destroyed, 1) << "the registry released the first";
  EXPECT_EQ(manager->Find(L"RPC"), second);
}

TEST(PluginManager, AfterClearNothingIsFoundOrKept) {
  auto manager = fresh_manager();
  std::atomic<int> destroyed{0};
  manager->Register(std::make_shared<Plugin>(L"Kept", &destroyed));
  manager->Register(std::make_shared<Plugin>(L"Released", &destroyed));
  std::shared_ptr<ILibrary> held = manager->Find(L"Kept");

  // Clear belongs to the concrete PluginManager, hence the cast.
  std::static_pointer_cast<PluginManager>(manager)->Clear();
  EXPECT_EQ(destroyed, 1) << "only the plug-in nobody holds went";
  EXPECT_EQ(held->GetName(), L"Kept") << "a holder keeps using its plug-in";
  EXPECT_EQ(manager->Find(L"Kept"), nullptr);
  EXPECT_EQ(manager->Find(L"Released"), nullptr);

  auto late = std::make_shared<Plugin>(L"Late", &destroyed);
  std::weak_ptr<Plugin> watch = late;
  // After Clear the registry drops a new plug-in at once, so the last reference goes and the weak
  // pointer expires.
  manager->Register(std::move(late));
  EXPECT_TRUE(watch.expired()) << "a registration after Clear keeps nothing";
  EXPECT_NO_THROW(manager->Register(nullptr));
  EXPECT_EQ(manager->Find(L"Late"), nullptr);
}

TEST(PluginManager, TheProcessHasOneManager) {
  std::vector<std::shared_ptr<IPluginManager>> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and all eight must receive the same non-null manager.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = GetPluginManager(); });
  for (auto& t : threads) t.join();
  for (const auto& m : seen) EXPECT_EQ(m, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

}  // namespace

TEST(PluginManager, APluginReleasedByReplacementOrClearMayWaitForLookUps) {
  auto manager = fresh_manager();
  std::atomic<int> finished{0};
  // Both plug-ins carry the manager itself, so each destructor performs its look-up while the
  // registry is releasing that plug-in.
  manager->Register(std::make_shared<WaitingPlugin>(L"Module", manager, &finished));
  manager->Register(std::make_shared<WaitingPlugin>(L"Module", manager, &finished));
  EXPECT_EQ(finished, 1) << "the replaced plug-in's look-up ran while it was destroyed";
  // Clear releases the second plug-in, whose destructor must also get its look-up through.
  std::static_pointer_cast<PluginManager>(manager)->Clear();
  EXPECT_EQ(finished, 2) << "so did the cleared one's";
}
