// The Network Connections manager COM class over the machine's network adapters.
#include <netcon.h>

#include <cstdio>
#include <cstring>

#include "com_util.h"
#include "guid_text.h"
#include "internal.h"
#include "kq/machine/change_feed.h"
#include "kq/machine/device_control.h"
#include "kq/machine/devices.h"
#include "kq/machine/machine.h"
#include "kq/machine/radios.h"
#include "kq/machine/text.h"

namespace machine = kq::machine;
namespace radios = kq::machine::radios;
namespace text = kq::text;
using namespace kq::win32;

namespace {

constexpr wchar_t kNetClass[] = L"{4d36e972-e325-11ce-bfc1-08002be10318}";
DEFINE_GUID(kLanConnectionUi, 0x7007ACC5, 0x3202, 0x11D1, 0xAA, 0xD2, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E);

LPWSTR task_string(const std::wstring& s) {
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(WCHAR)));
  if (p) std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return p;
}

class NetConnection final : public INetConnection {
 public:
  NetConnection(std::wstring device, GUID id) : device_(std::move(device)), id_(id) {}
  KQ_COM_REFCOUNT(NetConnection)
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_INetConnection) return answer(static_cast<INetConnection*>(this), ppv);
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE Connect() override { return switch_adapter(true); }
  HRESULT STDMETHODCALLTYPE Disconnect() override { return switch_adapter(false); }
  HRESULT STDMETHODCALLTYPE Delete() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Duplicate(LPCWSTR, INetConnection** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetProperties(NETCON_PROPERTIES** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    try {
      auto& c = machine::db();
      auto d = machine::find_device(c, device_);
      if (!d || !d->present) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
      std::wstring connection =
          L"SYSTEM\\CurrentControlSet\\Control\\Network\\" + std::wstring(kNetClass) + L"\\" + guid_text(id_) + L"\\Connection";
      std::wstring name = machine::hklm_string(c, connection, L"Name").value_or(L"");
      std::wstring description = machine::hklm_string(c, machine::device_key_path(device_), L"DeviceDesc").value_or(L"");
      NETCON_STATUS status = NCS_CONNECTED;
      if (d->disabled) status = NCS_DISCONNECTED;
      else if (auto r = radios::find_by_device(c, device_); r && r->kind == radios::kWifi)
        status = radios::wlan_connection(c, r->id).empty() ? NCS_MEDIA_DISCONNECTED : NCS_CONNECTED;
      auto* p = static_cast<NETCON_PROPERTIES*>(CoTaskMemAlloc(sizeof(NETCON_PROPERTIES)));
      if (!p) return E_OUTOFMEMORY;
      std::memset(p, 0, sizeof *p);
      p->guidId = id_;
      p->pszwName = task_string(name);
      p->pszwDeviceName = task_string(description);
      p->Status = status;
      p->MediaType = NCM_LAN;
      p->dwCharacter = NCCF_ALLOW_RENAME;
      p->clsidThisObject = CLSID_LanConnection;
      p->clsidUiObject = kLanConnectionUi;
      if (!p->pszwName || !p->pszwDeviceName) {
        CoTaskMemFree(p->pszwName);
        CoTaskMemFree(p->pszwDeviceName);
        CoTaskMemFree(p);
        return E_OUTOFMEMORY;
      }
      *out = p;
      return S_OK;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "INetConnection::GetProperties exception: %s\n", e.what());
      return E_FAIL;
    }
  }
  HRESULT STDMETHODCALLTYPE GetUiObjectClassId(CLSID* out) override {
    if (!out) return E_POINTER;
    *out = kLanConnectionUi;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Rename(LPCWSTR) override { return E_NOTIMPL; }

 private:
  // The folder's Enable and Disable: the adapter's device through the device installer.
  HRESULT switch_adapter(bool enable) {
    if (!identity().admin) return E_ACCESSDENIED;
    try {
      auto& c = machine::db();
      machine::Transaction t(c);
      auto d = machine::find_device(c, device_);
      if (!d || !d->present) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
      bool changed = machine::set_device_enabled(c, device_, enable, machine::DeviceScope::config_specific);
      if (enable) changed = machine::set_device_enabled(c, device_, true, machine::DeviceScope::global) || changed;
      t.commit();
      if (changed) machine::ChangeFeed::poke();
      return S_OK;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "INetConnection::%s exception: %s\n", enable ? "Connect" : "Disconnect", e.what());
      return E_FAIL;
    }
  }

  const std::wstring device_;
  const GUID id_;
};

class EnumNetConnection final : public IEnumNetConnection {
 public:
  explicit EnumNetConnection(std::vector<ComPtr<NetConnection>> items, size_t next = 0)
      : items_(std::move(items)), next_(next) {}
  KQ_COM_REFCOUNT(EnumNetConnection)
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IEnumNetConnection) return answer(static_cast<IEnumNetConnection*>(this), ppv);
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE Next(ULONG count, INetConnection** out, ULONG* fetched) override {
    if (!out || (count > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    while (n < count && next_ < items_.size()) {
      out[n] = items_[next_++].get();
      out[n++]->AddRef();
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    size_t left = items_.size() - next_;
    next_ += std::min<size_t>(count, left);
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    next_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumNetConnection** out) override {
    if (!out) return E_POINTER;
    *out = new EnumNetConnection(items_, next_);
    return S_OK;
  }

 private:
  std::vector<ComPtr<NetConnection>> items_;
  size_t next_;
};

class ConnectionManager final : public INetConnectionManager {
 public:
  KQ_COM_REFCOUNT(ConnectionManager)
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_INetConnectionManager)
      return answer(static_cast<INetConnectionManager*>(this), ppv);
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE EnumConnections(NETCONMGR_ENUM_FLAGS flags, IEnumNetConnection** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (flags != NCME_DEFAULT && flags != NCME_HIDDEN) return E_INVALIDARG;
    try {
      auto& c = machine::db();
      std::vector<ComPtr<NetConnection>> items;
      for (const auto& d : machine::list_devices(c)) {
        if (!d.present || d.class_guid != kNetClass) continue;
        std::wstring driver = machine::device_driver_key_path(c, d.instance_id);
        auto id = driver.empty() ? std::nullopt : machine::hklm_string(c, driver, L"NetCfgInstanceId");
        GUID g;
        if (!id || !parse_guid(*id, &g)) continue;
        items.emplace_back(new NetConnection(d.instance_id, g));
      }
      *out = new EnumNetConnection(std::move(items));
      return S_OK;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "INetConnectionManager::EnumConnections exception: %s\n", e.what());
      return E_FAIL;
    }
  }
};

IClassFactory* make_factory() { return new ClassFactory<ConnectionManager>; }

const bool registered = [] {
  register_builtin_class(CLSID_ConnectionManager, make_factory);
  return true;
}();

}  // namespace
