#include "image_facts.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "kq/machine/machine.h"

namespace kq::win32 {

Json::Value image_facts(const char* section) {
  struct Cached {
    uint64_t generation = 0;
    Json::Value value;
  };
  // Never destroyed: code that runs while the process ends (static destructors, other
  // threads, a crash filter) still asks, and a destroyed cache would fault under the lock.
  static auto* mu = new std::mutex;
  static auto* cache = new std::map<std::string, Cached>;
  uint64_t gen = machine::generation();
  std::lock_guard lock(*mu);
  Cached& c = (*cache)[section];
  if (c.generation != gen) {
    c.value = machine::meta_json(std::string("image.") + section);
    c.generation = gen;
  }
  return c.value;
}

bool os_is_64bit() {
  static std::atomic<uint64_t> generation{0};
  static std::atomic<bool> is64{true};
  uint64_t gen = machine::generation();
  if (generation.load(std::memory_order_acquire) != gen) {
    is64.store(image_facts("os").get("arch", "amd64").asString() != "x86", std::memory_order_relaxed);
    generation.store(gen, std::memory_order_release);
  }
  return is64.load(std::memory_order_relaxed);
}

}  // namespace kq::win32
