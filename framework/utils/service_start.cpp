/*
 * Starts a Windows service through the service control manager, opening the manager and then the
 * service with only query and start rights. Two scope-bound helpers handle cleanup: ServiceHandle
 * closes each handle it holds. TemporaryServiceKey gives a service that has no key under the
 * services branch of HKEY_LOCAL_MACHINE a minimal one, for exactly as long as start_service runs.
 * The status is read before any start, so a service that is running or already starting is left
 * alone.
 */
#include "utils/service_start.h"

#include <windows.h>

#include <memory>

#include "exceptions/exceptions.h"
#include "utils/registry.h"

namespace tyk::systools {

namespace {

class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h) : h_(h) {}
  ~ServiceHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// The service's key made for the time of the start, removed when the scope ends.
class TemporaryServiceKey {
 public:
  // Runs only when start_service found no key. If the create fails, created_ stays false and the
  // destructor deletes nothing.
  TemporaryServiceKey(const std::wstring& path, DWORD type) : path_(path) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
      return;  // the start then fails and says why
    created_ = true;
    const DWORD error_control = SERVICE_ERROR_NORMAL, start = SERVICE_DEMAND_START;
    RegSetValueExW(key, L"ErrorControl", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&error_control), sizeof(DWORD));
    RegSetValueExW(key, L"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), sizeof(DWORD));
    RegSetValueExW(key, L"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof(DWORD));
    RegCloseKey(key);
  }
  ~TemporaryServiceKey() {
    // delete_key_tree removes the key together with anything created beneath it.
    if (created_) tyk::registry::delete_key_tree(HKEY_LOCAL_MACHINE, path_.c_str());
  }
  TemporaryServiceKey(const TemporaryServiceKey&) = delete;
  TemporaryServiceKey& operator=(const TemporaryServiceKey&) = delete;

 private:
  std::wstring path_;
  bool created_ = false;
};

}  // namespace

bool start_service(const std::wstring& name) {
  ServiceHandle manager(OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, SC_MANAGER_CONNECT));
  if (!manager.get()) throw tyk::exceptions::error(GetLastError(), "Unable to open the service control manager!");
  ServiceHandle service(OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS | SERVICE_START));
  if (!service.get()) throw tyk::exceptions::error(GetLastError(), L"Unable to open the service '%s'!", name.c_str());
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service.get(), &status))
    throw tyk::exceptions::error(GetLastError(), L"Unable to query status of the service '%s'!", name.c_str());
  std::unique_ptr<TemporaryServiceKey> key;
  const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\" + name;
  // The key is declared after both handles, so it is destroyed before them, once StartServiceW has
  // returned or thrown. Its Type value comes from the status just queried.
  if (!tyk::registry::exists(HKEY_LOCAL_MACHINE, path.c_str(), nullptr)) key = std::make_unique<TemporaryServiceKey>(path, status.dwServiceType);
  // ERROR_SERVICE_ALREADY_RUNNING counts as success. It covers a start made elsewhere between the
  // status query and this call.
  if (status.dwCurrentState != SERVICE_START_PENDING && status.dwCurrentState != SERVICE_RUNNING &&
      !StartServiceW(service.get(), 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
    throw tyk::exceptions::error(GetLastError(), L"Unable to start the service '%s'!", name.c_str());
  return true;
}

}  // namespace tyk::systools
