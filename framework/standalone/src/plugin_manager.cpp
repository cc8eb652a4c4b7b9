#include "standalone/plugin_manager.h"

#include <stdexcept>
#include <utility>

namespace tyk::standalone {

std::shared_ptr<ILibrary> PluginManager::Find(const std::wstring& name) {
  if (closed_.load()) return {};
  std::lock_guard hold(mutex_);
  auto it = registry_.find(name);
  return it == registry_.end() ? nullptr : it->second;
}

void PluginManager::Register(std::shared_ptr<ILibrary> plugin) {
  if (closed_.load()) return;
  if (!plugin) throw std::invalid_argument("invalid argument: interface");
  // The plug-in it replaces goes after the lock is released: its destructor may wait for
  // threads of its own that look plug-ins up.
  const std::wstring name = plugin->GetName();
  std::shared_ptr<ILibrary> replaced;
  {
    std::lock_guard hold(mutex_);
    replaced = std::exchange(registry_[name], std::move(plugin));
  }
}

void PluginManager::Clear() {
  closed_.exchange(true);
  decltype(registry_) released;  // destroyed after the lock, as in Register
  {
    std::lock_guard hold(mutex_);
    registry_.swap(released);
  }
}

std::shared_ptr<IPluginManager> GetPluginManager() {
  static std::shared_ptr<IPluginManager> instance = std::make_shared<PluginManager>();
  return instance;
}

}  // namespace tyk::standalone
