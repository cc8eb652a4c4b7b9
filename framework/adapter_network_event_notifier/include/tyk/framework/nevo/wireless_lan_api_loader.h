// The WLAN API of the network-environment engine, loaded from "Wlanapi.dll" at run time.
// A machine without the library still gets a loader: is_loaded answers false then, and
// callers ask it before anything else. Any thread.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (the engine's headers use it)
#include <windows.h>
#include <wlanapi.h>

#include <memory>

#include "log/log.h"
#include "tyk/framework/nevo/bxlog.h"

namespace tyk::nevo {

typedef VOID(WINAPI* wlan_free_memory_function)(PVOID);
// Data the WLAN API allocated, freed with WlanFreeMemory; null when there is none.
template <class T>
using wlan_data = std::unique_ptr<T, wlan_free_memory_function>;
// A client handle that closes itself with WlanCloseHandle; it holds INVALID_HANDLE_VALUE
// (and closes nothing) while the WLAN service is not running.
using wlan_client_handle = std::shared_ptr<void>;

class wireless_lan_api_loader_intf {
 public:
  virtual ~wireless_lan_api_loader_intf() = default;
  virtual bool is_loaded() = 0;
  // Throws tyk::exceptions::error for failures other than a stopped service.
  virtual wlan_client_handle open_handle(DWORD client_version, DWORD* negotiated_version) = 0;
  virtual wlan_data<WLAN_INTERFACE_INFO_LIST> enum_interfaces(const wlan_client_handle& handle) = 0;
  // Null for every failure (logged); never throws.
  virtual wlan_data<void> query_interface(const wlan_client_handle& handle, const GUID& interface_guid,
                                          WLAN_INTF_OPCODE opcode, DWORD* data_size,
                                          WLAN_OPCODE_VALUE_TYPE* value_type) = 0;
};

class wireless_lan_api_loader final : public wireless_lan_api_loader_intf, private tyk::log::logging_base {
 public:
  struct factory {
    std::unique_ptr<wireless_lan_api_loader_intf> create(std::shared_ptr<tyk::log::ILogger> logger,
                                                         bxlog::logger_holder channel);
  };

  wireless_lan_api_loader(std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel);
  ~wireless_lan_api_loader() override;

  bool is_loaded() override { return module_ != nullptr; }
  wlan_client_handle open_handle(DWORD client_version, DWORD* negotiated_version) override;
  wlan_data<WLAN_INTERFACE_INFO_LIST> enum_interfaces(const wlan_client_handle& handle) override;
  wlan_data<void> query_interface(const wlan_client_handle& handle, const GUID& interface_guid, WLAN_INTF_OPCODE opcode,
                                  DWORD* data_size, WLAN_OPCODE_VALUE_TYPE* value_type) override;

 private:
  bxlog::logger_holder channel_;
  HMODULE module_ = nullptr;
  decltype(&::WlanOpenHandle) wlan_open_handle_ = nullptr;
  decltype(&::WlanCloseHandle) wlan_close_handle_ = nullptr;
  decltype(&::WlanEnumInterfaces) wlan_enum_interfaces_ = nullptr;
  decltype(&::WlanQueryInterface) wlan_query_interface_ = nullptr;
  decltype(&::WlanFreeMemory) wlan_free_memory_ = nullptr;
};

}  // namespace tyk::nevo
