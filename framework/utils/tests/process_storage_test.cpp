/*
 * Exercises a process-wide store of named values in tyk::storage, covering get, set and exchange
 * by string name with a type check on each access, and one storage root shared by separately
 * loaded modules. Each test uses its own "test::" names, because all tests in the process reach
 * the same store. Probe loads a copy of a probe library with dlopen and calls the functions it
 * exports through dlsym. This lets the last test compare what another module reads and writes with
 * what this module sees.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "kq/testing/machine_test.h"
#include "utils/process_storage.h"

namespace {

using ProcessStorageTest = kq::testing::MachineTest;

// A copy of the storage probe library, as another module of this process.
class Probe {
 public:
  // Resolves every symbol at load time (RTLD_NOW); if loading fails, handle_ stays null, loaded()
  // reports it and dlerror() holds the reason.
  Probe(const std::string& folder, const std::string& name) {
    handle_ = dlopen((folder + "/lib" + name + ".so").c_str(), RTLD_NOW);
  }
  // Only a library that actually loaded is passed to dlclose.
  ~Probe() {
    if (handle_) dlclose(handle_);
  }
  bool loaded() const { return handle_ != nullptr; }
  // Each call looks its function up by name in handle_, so callers check loaded() first.
  void set(const char* name, uintptr_t v) { fn<void (*)(const char*, uintptr_t)>("probe_set")(name, v); }
  uintptr_t get(const char* name) { return fn<uintptr_t (*)(const char*)>("probe_get")(name); }
  void* root() { return fn<void* (*)()>("probe_root")(); }

 private:
  // Casts the dlsym result to the function pointer type F the caller names.
  template <class F>
  F fn(const char* name) {
    return reinterpret_cast<F>(dlsym(handle_, name));
  }
  void* handle_ = nullptr;
};

// A name never set reads as a zeroed T (0 or nullptr); exchange on it returns that zero and leaves
// the new value, 4, stored.
TEST_F(ProcessStorageTest, MissingNamesReadAsZero) {
  EXPECT_EQ(tyk::storage::get<int>("test::missing::int"), 0);
  EXPECT_EQ(tyk::storage::get<void*>("test::missing::pointer"), nullptr);
  EXPECT_EQ(tyk::storage::exchange<int>("test::missing::exchange", 4), 0);
  EXPECT_EQ(tyk::storage::get<int>("test::missing::exchange"), 4);
}

TEST_F(ProcessStorageTest, SetReplacesAValueOfTheSameTypeOnly) {
  tyk::storage::set<int>("test::replace", 1);
  tyk::storage::set<int>("test::replace", 2);
  EXPECT_EQ(tyk::storage::get<int>("test::replace"), 2);
  EXPECT_EQ(tyk::storage::exchange<int>("test::replace", 3), 2);
  EXPECT_EQ(tyk::storage::get<int>("test::replace"), 3);

  // The name now holds an int, so any other type throws std::bad_cast, even unsigned of the same
  // size, and the stored 3 survives each attempt.
  EXPECT_THROW(tyk::storage::set<void*>("test::replace", nullptr), std::bad_cast);
  EXPECT_THROW(tyk::storage::get<unsigned>("test::replace"), std::bad_cast);
  EXPECT_THROW(tyk::storage::exchange<HANDLE>("test::replace", nullptr), std::bad_cast);
  EXPECT_EQ(tyk::storage::get<int>("test::replace"), 3);

  // Names are case-sensitive; pointers come back as stored.
  static int target;
  // "test::Replace" differs from "test::replace" only in case and gets its own entry, of another
  // type.
  tyk::storage::set<int*>("test::Replace", &target);
  EXPECT_EQ(tyk::storage::get<int*>("test::Replace"), &target);
  EXPECT_EQ(tyk::storage::get<int>("test::replace"), 3);
}

TEST_F(ProcessStorageTest, ManyNamesStayFindable) {
  // Enough names in a shuffled order to exercise every rotation of the tree.
  std::vector<int> order(2000);
  for (int i = 0; i < 2000; ++i) order[i] = i;
  // The fixed seed 7 makes the shuffled insertion order the same on every run, so a failure can be
  // reproduced.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  // Values are i * 3, so a lookup that lands on the wrong entry shows: name 5 must read 15, not 5.
  for (int i : order) tyk::storage::set<int>(("test::many::" + std::to_string(i)).c_str(), i * 3);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(tyk::storage::get<int>(("test::many::" + std::to_string(i)).c_str()), i * 3);
  // Ascending names are the classic worst case of an unbalanced tree.
  for (int i = 0; i < 2000; ++i) tyk::storage::set<uintptr_t>(("test::seq::" + std::to_string(100000 + i)).c_str(), i);
  // Each name reads back its own index, e.g. "test::seq::100005" gives 5.
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(tyk::storage::get<uintptr_t>(("test::seq::" + std::to_string(100000 + i)).c_str()), uintptr_t(i));
}

TEST_F(ProcessStorageTest, ExchangesAreAtomic) {
  // Every value stored is handed back by exactly one exchange, or is the last one.
  tyk::storage::set<uintptr_t>("test::exchange", 0);
  // Threads store 1 to 2000 (t * 500 + i + 1; t = 3, i = 499 gives 2000), and the store starts at
  // 0.
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<uintptr_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < kEach; ++i)
        seen[t].push_back(tyk::storage::exchange<uintptr_t>("test::exchange", uintptr_t(t * kEach + i + 1)));
    });
  for (auto& t : threads) t.join();
  std::vector<uintptr_t> all{tyk::storage::get<uintptr_t>("test::exchange")};
  for (auto& v : seen) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // The 2000 returned values plus the final one must be exactly 0..2000 once each; a lost or
  // doubled exchange would leave a gap or a repeat in the sorted list.
  ASSERT_EQ(all.size(), size_t(kThreads * kEach + 1));
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i);
}

TEST_F(ProcessStorageTest, ModulesShareOneStorage) {
  Probe a(bin_dir(), "fw_storage_probe_a"), b(bin_dir(), "fw_storage_probe_b");
  ASSERT_TRUE(a.loaded() && b.loaded()) << dlerror();
  // Both copies look for the root at once; they must end with one.
  void* roots[2] = {};
  std::thread ta([&] { roots[0] = a.root(); });
  std::thread tb([&] { roots[1] = b.root(); });
  ta.join();
  tb.join();
  EXPECT_EQ(roots[0], roots[1]);
  EXPECT_EQ(roots[0], tyk::storage::get_process_storage_root());

  // A value set through module a is read through b and here, and a write here is seen by a.
  a.set("test::shared", 42);
  EXPECT_EQ(b.get("test::shared"), 42u);
  EXPECT_EQ(tyk::storage::get<uintptr_t>("test::shared"), 42u);
  tyk::storage::set<uintptr_t>("test::shared", 43);
  EXPECT_EQ(a.get("test::shared"), 43u);
}

}  // namespace
