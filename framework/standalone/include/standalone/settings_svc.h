// The settings service: typed reads and writes of settings paths through the settings
// module, the installation's values from the installer's files, the hardware identifier,
// and change notifications by path or pattern. Any thread may call any operation.
//
// Getters answer the module's status (0 success, 3 no such property, 13 another type)
// and write their output only on success, so callers put their default there first.
// Setters answer the module's status and, whatever it is, announce the path to the
// subscriptions. Writes by other processes of the machine (and directly through the
// module) are announced as well, as the module reports them.
//
// Change callbacks run one at a time on the service's notification thread, in the order
// of the writes, without arguments.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standalone/library.h"
#include "standalone/paths.h"

namespace tyk::settings {
class ISettingsModule;
class ISubscription;
}  // namespace tyk::settings

namespace tyk::standalone {

class ISettingsSvc : public ILibrary {
 public:
  static constexpr wchar_t plugin_name[] = L"SettingsSvc";

  virtual int32_t GetStringList(const wchar_t* path, std::vector<std::wstring>& value) = 0;
  virtual int32_t GetQword(const wchar_t* path, uint64_t* value) = 0;
  virtual int32_t GetDword(const wchar_t* path, uint32_t* value) = 0;
  virtual int32_t GetBool(const wchar_t* path, bool* value) = 0;
  virtual int32_t GetString(const wchar_t* path, std::wstring& value) = 0;
  // Status 0: the identifier's 16 and 32 bytes as lower-case hexadecimal; any other
  // status of the common library: both empty.
  virtual int32_t GetHardwareId(std::string& short_id, std::string& long_id) = 0;
  // The installation GUID: the installer service's, else a 36-character GUID of
  // setup.ini; else empty.
  virtual void GetGUID(std::wstring& guid) = 0;
  // "release", "beta", "beta-internal" or "internal" from the installer service's
  // channel; untouched when the product is not installed by it.
  virtual void GetVersionType(std::wstring& type) = 0;
  virtual void GetCookie(std::wstring& cookie) = 0;
  // Seconds since 1970.
  virtual void GetInstallTime(int64_t& time) = 0;
  virtual void GetSetupAction(std::wstring& action) = 0;
  virtual void SetSetupAction(const std::wstring& action) = 0;
  virtual int32_t SetStringList(const wchar_t* path, const std::vector<std::wstring>& value) = 0;
  // Booleans are written as 0 and 1.
  virtual int32_t SetDword(const wchar_t* path, uint32_t value) = 0;
  virtual int32_t SetQword(const wchar_t* path, uint64_t value) = 0;
  virtual int32_t SetString(const wchar_t* path, const std::wstring& value) = 0;
  // `pattern`: an exact path, or a path ending in "/*" for every path longer than the part
  // before the "*" that begins with it (compared with case). A "*" first or not after "/":
  // std::exception "...invalid path filter". Returns the cookie (never reused).
  virtual int32_t RegisterForChangeNotifications(const wchar_t* pattern, std::function<void()> callback) = 0;
  // Returns once no callback of the subscription runs any more. From a callback it
  // returns at once (the running batch may still call the removed subscription).
  virtual void UnregisterForChangeNotifications(int32_t cookie) = 0;
  // Makes the settings module reload the default configuration from that definitions
  // file; tyk::exceptions::error with the module's status when it fails.
  virtual void LoadDefinitions(const std::wstring& file) = 0;

  // A 64-bit property read into a signed number.
  int32_t GetQword(const wchar_t* path, int64_t* value) { return GetQword(path, reinterpret_cast<uint64_t*>(value)); }
};

class SettingsSvc final : public ISettingsSvc {
 public:
  // Publishes the folders of the stores (the data folder, the setup folder), loads and
  // starts the settings module and the notification thread. tyk::exceptions::error
  // "Could not load settings module" without the module; "Cannot create event" (with the
  // system's code) when the thread's events cannot be made.
  SettingsSvc(const Paths& paths, const std::wstring& product_id);
  // Stops and joins the notification thread; the module stays loaded.
  ~SettingsSvc() override;
  SettingsSvc(const SettingsSvc&) = delete;
  SettingsSvc& operator=(const SettingsSvc&) = delete;

  std::wstring GetName() override { return plugin_name; }
  int32_t GetStringList(const wchar_t* path, std::vector<std::wstring>& value) override;
  using ISettingsSvc::GetQword;
  int32_t GetQword(const wchar_t* path, uint64_t* value) override;
  int32_t GetDword(const wchar_t* path, uint32_t* value) override;
  int32_t GetBool(const wchar_t* path, bool* value) override;
  int32_t GetString(const wchar_t* path, std::wstring& value) override;
  int32_t GetHardwareId(std::string& short_id, std::string& long_id) override;
  void GetGUID(std::wstring& guid) override;
  void GetVersionType(std::wstring& type) override;
  void GetCookie(std::wstring& cookie) override;
  void GetInstallTime(int64_t& time) override;
  void GetSetupAction(std::wstring& action) override;
  void SetSetupAction(const std::wstring& action) override;
  int32_t SetStringList(const wchar_t* path, const std::vector<std::wstring>& value) override;
  int32_t SetDword(const wchar_t* path, uint32_t value) override;
  int32_t SetQword(const wchar_t* path, uint64_t value) override;
  int32_t SetString(const wchar_t* path, const std::wstring& value) override;
  int32_t RegisterForChangeNotifications(const wchar_t* pattern, std::function<void()> callback) override;
  void UnregisterForChangeNotifications(int32_t cookie) override;
  void LoadDefinitions(const std::wstring& file) override;

  // Queues a written path for the notification thread.
  void NotifyLocalChange(const wchar_t* path);
  // Makes the thread's events and starts it; once, at the end of construction.
  void StartNotificationThread();

 private:
  struct settings_subscription {
    std::wstring prefix;  // the whole path, or the pattern up to its "/*"
    bool exact;
    std::function<void()> callback;
    int32_t cookie;
  };

  static void threadFunc(SettingsSvc* service);
  void dispatch(std::vector<settings_subscription>& copy, uint32_t& copied_at);
  void StopNotificationThread();
  // Writes through the module are reported back by the module's own subscription too;
  // the count of this service's writes in flight per path tells them from other writers'.
  // A write the module does not announce (it failed or threw) is taken off the count.
  template <class Write>
  int32_t write(const wchar_t* path, Write module_write);
  void forget_own_write(const std::wstring& path);
  void on_module_change(const std::wstring& path);
  bool installed();
  std::wstring setup_ini();
  std::wstring prenna_ini();

  tyk::settings::ISettingsModule* module_ = nullptr;
  Paths paths_;
  std::vector<settings_subscription> subscriptions_;
  uint32_t subscriptions_changed_ = 0;
  std::mutex subscriptions_mutex_;
  std::thread thread_;
  HANDLE stop_event_ = nullptr;
  HANDLE change_event_ = nullptr;
  std::vector<std::wstring> pending_;
  std::mutex pending_mutex_;
  std::atomic<int32_t> in_flight_{0};
  std::wstring product_id_;
  std::map<std::wstring, uint32_t> own_writes_;
  std::mutex own_writes_mutex_;
  std::vector<std::unique_ptr<tyk::settings::ISubscription>> module_subscriptions_;
};

}  // namespace tyk::standalone
