/*
 * Loads the wireless LAN library at run time and binds its open, close, enumerate, query and free
 * entry points. Results are wrapped in owners that release them through the library's own close
 * and free functions. An absent library is logged as a missing service and leaves the loader
 * without a module, while any other load failure throws. Listing interfaces throws on any failure,
 * and opening a handle throws except when the service is inactive. In that case it returns an
 * invalid handle, which query_interface answers with empty data without calling the library.
 */
#include "tyk/framework/nevo/wireless_lan_api_loader.h"

#include "bind_procedure.h"
#include "exceptions/exceptions.h"
#include "tyk/framework/nevo/engine_log.h"
#include "tyk/framework/nevo/nevo_values.h"

namespace tyk::nevo {

namespace {

constexpr log_rule kRule = log_rule::logger_holder;


// Null and INVALID_HANDLE_VALUE both count as unusable; the second is what open_handle hands back
// for an inactive service.
bool usable(const wlan_client_handle& handle) { return handle && handle.get() != INVALID_HANDLE_VALUE; }

}  // namespace

std::unique_ptr<wireless_lan_api_loader_intf> wireless_lan_api_loader::factory::create(
    std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel) {
  return std::make_unique<wireless_lan_api_loader>(std::move(logger), std::move(channel));
}

wireless_lan_api_loader::wireless_lan_api_loader(std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel)
    : logging_base(std::move(logger), "nevo"), channel_(std::move(channel)) {
  static const wchar_t kName[] = L"Wlanapi.dll";
  HMODULE module = LoadLibraryW(kName);
  if (!module) {
    const DWORD code = GetLastError();
    // Not found only means the wireless service is absent. The constructor then returns without
    // binding anything and leaves module_ unset.
    if (code == ERROR_MOD_NOT_FOUND) {
      static log_point point{5, 3,
                             "wireless_lan_api_loader.info Wireless LAN service is not installed, computer network "
                             "cannot be connected trough wi-fi."};
      engine_log(point, kRule, *this, channel_);
      return;
    }
    static log_point point{-1, 2, "wireless_lan_api_loader.fail to load [name:'%s', code:%d]"};
    if (writes_classic(kRule, channel_))
      this->logger()->log_w(7, &tag(), L"wireless_lan_api_loader.fail to load [name:'%s', code:%d]", kName,
                            static_cast<int>(code));
    engine_log(point, kRule, *this, channel_, "Wlanapi.dll", code);
    throw tyk::exceptions::error(code, "Failed to wireless lan api.");
  }
  detail::bind_procedure(module, wlan_open_handle_, "WlanOpenHandle");
  detail::bind_procedure(module, wlan_close_handle_, "WlanCloseHandle");
  detail::bind_procedure(module, wlan_enum_interfaces_, "WlanEnumInterfaces");
  detail::bind_procedure(module, wlan_query_interface_, "WlanQueryInterface");
  detail::bind_procedure(module, wlan_free_memory_, "WlanFreeMemory");
  // module_ is set only after every binding, and the destructor frees the library only when it is
  // set.
  module_ = module;
}

wireless_lan_api_loader::~wireless_lan_api_loader() {
  if (module_) FreeLibrary(module_);
}

wlan_client_handle wireless_lan_api_loader::open_handle(DWORD client_version, DWORD* negotiated_version) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  DWORD negotiated = 0;
  // A caller that passes no version pointer gets the negotiated version written to a local and
  // dropped.
  const DWORD code = wlan_open_handle_(client_version, nullptr, negotiated_version ? negotiated_version : &negotiated,
                                       &handle);
  if (code == ERROR_SUCCESS) {
    // The deleter keeps its own copy of the close pointer and calls it on the handle.
    auto close = wlan_close_handle_;
    return wlan_client_handle(handle, [close](void* h) { close(h, nullptr); });
  }
  if (code == ERROR_SERVICE_NOT_ACTIVE) {
    static log_point point{5, 3, "wireless_lan_api_loader.open_handle.warn cannot open wlan handle, because wlan service is not active"};
    engine_log(point, kRule, *this, channel_);
    // An inactive service is not an exception. The result holds INVALID_HANDLE_VALUE with a
    // deleter that does nothing, and usable rejects it.
    return wlan_client_handle(INVALID_HANDLE_VALUE, [](void*) {});
  }
  static log_point point{7, 2, "wireless_lan_api_loader.open_handle.fail to open wlan handle [code:0x%08x]"};
  engine_log(point, kRule, *this, channel_, code);
  throw tyk::exceptions::error(code, "Failed to open wlan handle");
}

wlan_data<WLAN_INTERFACE_INFO_LIST> wireless_lan_api_loader::enum_interfaces(const wlan_client_handle& handle) {
  PWLAN_INTERFACE_INFO_LIST list = nullptr;
  const DWORD code = wlan_enum_interfaces_(handle.get(), nullptr, &list);
  if (code != ERROR_SUCCESS) {
    static log_point point{7, 2, "wireless_lan_api_loader.enum_interfaces.fail to enum wlan interfaces [code:0x%08x]"};
    engine_log(point, kRule, *this, channel_, code);
    throw tyk::exceptions::error(code, "Failed to enum wlan interfaces");
  }
  // The list is freed with the library's own free function when the wrapper goes.
  return wlan_data<WLAN_INTERFACE_INFO_LIST>(list, wlan_free_memory_);
}

wlan_data<void> wireless_lan_api_loader::query_interface(const wlan_client_handle& handle, const GUID& interface_guid,
                                                         WLAN_INTF_OPCODE opcode, DWORD* data_size,
                                                         WLAN_OPCODE_VALUE_TYPE* value_type) {
  if (!usable(handle)) return wlan_data<void>(nullptr, wlan_free_memory_);
  PVOID data = nullptr;
  DWORD size = 0;
  const DWORD code = wlan_query_interface_(handle.get(), &interface_guid, opcode, nullptr, data_size ? data_size : &size,
                                           &data, value_type);
  if (code == ERROR_SUCCESS) return wlan_data<void>(data, wlan_free_memory_);
  // Not found and invalid state are logged as info and other codes as errors. Every failure
  // returns empty data, and none throws.
  if (code == ERROR_NOT_FOUND) {
    static log_point point{0, 5, "wireless_lan_api_loader.query_interface.fail Wlan interface wasn't found yet [interface_guid:%s]"};
    engine_log(point, kRule, *this, channel_, guid_to_string(interface_guid));
  } else if (code == ERROR_INVALID_STATE) {
    static log_point point{
        0, 5, "wireless_lan_api_loader.query_interface.fail to query wlan interface, because of invalid state [interface_guid:%s]"};
    engine_log(point, kRule, *this, channel_, guid_to_string(interface_guid));
  } else {
    static log_point point{7, 2, "wireless_lan_api_loader.query_interface.fail to query wlan interface [code:0x%08x]"};
    engine_log(point, kRule, *this, channel_, code);
  }
  return wlan_data<void>(nullptr, wlan_free_memory_);
}

}  // namespace tyk::nevo
