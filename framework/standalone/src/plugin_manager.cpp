#include "standalone/plugin_manager.h"

#include <stdexcept>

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
  std::lock_guard hold(mutex_);
  registry_[plugin->GetName()] = std::move(plugin);
}

void PluginManager::Clear() {
  closed_.exchange(true);
  std::lock_guard hold(mutex_);
  registry_.clear();
}

std::shared_ptr<IPluginManager> GetPluginManager() {
  static std::shared_ptr<IPluginManager> instance = std::make_shared<PluginManager>();
  return instance;
}

}  // namespace tyk::standalone
