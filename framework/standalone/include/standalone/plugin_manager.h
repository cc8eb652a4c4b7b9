// The process-wide registry of plug-ins: components register under the name they answer
// and find each other by name and interface type when they need one. Once the service's
// stop has cleared it, look-ups answer empty pointers and registrations are dropped. Any
// thread. The registry's lock is held while a plug-in's GetName runs and while a plug-in
// it released is destroyed: neither may use the manager.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "standalone/library.h"

namespace tyk::standalone {

class IPluginManager {
 public:
  // The plug-in of exactly that name (case-sensitive), or an empty pointer.
  virtual std::shared_ptr<ILibrary> Find(const std::wstring& name) = 0;
  // Stores the plug-in under its GetName, replacing one of that name. An empty pointer
  // throws std::invalid_argument while the registry is open.
  virtual void Register(std::shared_ptr<ILibrary> plugin) = 0;
  virtual ~IPluginManager() = default;
};

class PluginManager final : public IPluginManager {
 public:
  std::shared_ptr<ILibrary> Find(const std::wstring& name) override;
  void Register(std::shared_ptr<ILibrary> plugin) override;
  // Closes the registry for good and releases every plug-in (a holder of a reference
  // keeps using its plug-in).
  void Clear();

 private:
  std::map<std::wstring, std::shared_ptr<ILibrary>> registry_;
  std::mutex mutex_;
  std::atomic<bool> closed_{false};
};

// The process-wide manager, created by the first call (concurrent first callers get the
// same one).
std::shared_ptr<IPluginManager> GetPluginManager();

// The plug-in registered under I's name (the constant I::plugin_name), as an I; empty when
// there is none, or when it is no I. Never throws.
template <class I>
std::shared_ptr<I> GetPlugin(const std::shared_ptr<IPluginManager>& manager) {
  if (!manager) return {};
  return std::dynamic_pointer_cast<I>(manager->Find(I::plugin_name));
}

}  // namespace tyk::standalone
