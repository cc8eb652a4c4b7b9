/*
 * Ties an optimisation to the settings service: the constructor fetches the service, throwing when
 * it is absent, and, given a user key and a callback, subscribes a wrapper that forwards
 * notifications only once callbackArmed is set; EndChangeSubscription cancels that subscription.
 */
#include "performance_optimization.h"

#include <stdexcept>

#include "standalone/plugin_manager.h"
#include "standalone/settings_svc.h"

PerformanceOptimization::PerformanceOptimization(const OptimizationDescriptor& descriptor,
                                                 std::function<void()> changeCallback)
    : descriptor(descriptor), changeCallback(std::move(changeCallback)) {
  settings = tyk::standalone::GetPlugin<tyk::standalone::ISettingsSvc>(tyk::standalone::GetPluginManager());
  if (!settings) throw std::runtime_error("Could not get Settings interface");
  if (!this->descriptor.userDcKey.empty() && this->changeCallback) {
    // The wrapper holds the callback back until the class has finished its construction.
    changeCookie = settings->RegisterForChangeNotifications(this->descriptor.userDcKey.c_str(), [this] {
      if (callbackArmed) this->changeCallback();
    });
  }
}

PerformanceOptimization::~PerformanceOptimization() { EndChangeSubscription(); }

void PerformanceOptimization::EndChangeSubscription() {
  if (settings && changeCookie != 0) {
    settings->UnregisterForChangeNotifications(changeCookie);
    // Zeroing the cookie makes later calls, such as the base destructor's, do nothing.
    changeCookie = 0;
  }
}
