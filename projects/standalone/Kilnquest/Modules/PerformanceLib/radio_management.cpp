#include "radio_management.h"

#include <devguid.h>

#include <exception>
#include <functional>

#include "bth_radio_mgr.h"
#include "device_switch.h"
#include "log/line_prefix.h"
#include "mta_scope.h"
#include "utils/os_version.h"

namespace {

const tyk::log::area_tag g_tag("performance");
constexpr UINT32 kSwitchTimeoutSeconds = 5;
// The Bluetooth radio manager's class; radiomgr.h declares no class of its own.
const CLSID kBluetoothRadioManager = {0xAFD198AC, 0x5F30, 0x4E89, {0xA7, 0x89, 0x5D, 0xDF, 0x60, 0xA6, 0x93, 0x66}};

// Each radio instance the manager lists, with the result of fetching it (the instance is
// null when that failed and released after `visit`), until `visit` answers false. False
// when the instances cannot be listed.
bool ForEachRadio(IMediaRadioManager* manager, const std::function<bool(HRESULT, IRadioInstance*)>& visit) {
  IRadioInstanceCollection* radios = nullptr;
  if (FAILED(manager->GetRadioInstances(&radios)) || !radios) return false;
  UINT32 count = 0;
  radios->GetCount(&count);
  for (UINT32 index = 0; index < count; ++index) {
    IRadioInstance* radio = nullptr;
    HRESULT fetched = radios->GetAt(index, &radio);
    if (SUCCEEDED(fetched) && !radio) fetched = E_POINTER;
    const bool more = visit(fetched, SUCCEEDED(fetched) ? radio : nullptr);
    if (radio) radio->Release();
    if (!more) break;
  }
  radios->Release();
  return true;
}

}  // namespace

HRESULT RadioManagerNotification::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_INVALIDARG;
  *object = nullptr;
  if (!IsEqualGUID(riid, IID_IUnknown) && !IsEqualGUID(riid, IID_IMediaRadioManagerNotifySink))
    return E_NOINTERFACE;
  AddRef();
  *object = static_cast<IMediaRadioManagerNotifySink*>(this);
  return S_OK;
}

ULONG RadioManagerNotification::AddRef() { return ++references; }

ULONG RadioManagerNotification::Release() {
  ULONG left = --references;
  if (left == 0) delete this;
  return left;
}

HRESULT RadioManagerNotification::OnInstanceAdd(IRadioInstance*) { return S_OK; }

HRESULT RadioManagerNotification::OnInstanceRemove(BSTR) { return S_OK; }

HRESULT RadioManagerNotification::OnInstanceRadioChange(BSTR radioId, DEVICE_RADIO_STATE state) {
  std::lock_guard hold(callbackLock);
  if (callback) callback(radioId, state, context);
  return S_OK;
}

void RadioManagerNotification::Disconnect() {
  // The radio manager may still be delivering a change it took up before the unadvise.
  std::lock_guard hold(callbackLock);
  callback = nullptr;
  context = nullptr;
}

RadioManagement::RadioManagement(RadioChangeCallback callback, void* context) {
  MtaScope com;
  status = CoCreateInstance(kBluetoothRadioManager, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaRadioManager,
                            reinterpret_cast<void**>(&radioManager));
  if (FAILED(status)) {
    radioManager = nullptr;
    return;
  }
  if (!callback) return;
  IConnectionPointContainer* container = nullptr;
  status = radioManager->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  if (FAILED(status)) return;
  status = container->FindConnectionPoint(IID_IMediaRadioManagerNotifySink, &connectionPoint);
  if (SUCCEEDED(status)) {
    notification = new RadioManagerNotification(callback, context);
    notification->AddRef();
    status = connectionPoint->Advise(notification, &cookie);
    if (FAILED(status)) cookie = 0;
  } else {
    connectionPoint = nullptr;
  }
  container->Release();
}

RadioManagement::~RadioManagement() {
  MtaScope com;
  if (connectionPoint) {
    if (cookie) connectionPoint->Unadvise(cookie);
    connectionPoint->Release();
  }
  if (notification) {
    notification->Disconnect();
    notification->Release();
  }
  if (radioManager) radioManager->Release();
}

HRESULT RadioManagement::GetRadioStatus(bool* on) {
  *on = false;
  HRESULT result = S_FALSE;
  try {
    MtaScope com;
    if (status != S_OK || !radioManager) {
      bool enabled = false;
      if (!BthRadioMgr::GetBluetoothPowerState(&enabled)) return E_NOINTERFACE;
      *on = enabled;
      return S_OK;
    }
    const bool listed = ForEachRadio(radioManager, [&](HRESULT fetched, IRadioInstance* radio) {
      result = fetched;
      if (!radio) return true;
      DEVICE_RADIO_STATE state = DRS_RADIO_INVALID;
      result = radio->GetRadioState(&state);
      if (SUCCEEDED(result) && state == DRS_RADIO_ON) {
        *on = true;
        result = S_OK;
        return false;
      }
      return true;
    });
    if (!listed) return S_FALSE;
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"RadioManagement::GetRadioStatus exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"RadioManagement::GetRadioStatus BUG: nonstandard exception");
  }
  return result;
}

HRESULT RadioManagement::SetRadioStatus(bool on) {
  HRESULT result = S_FALSE;
  try {
    MtaScope com;
    if (status != S_OK || !radioManager) {
      if (tyk::environment::os_version::is_windows8_or_greater())
        return BthRadioMgr::EnableBluetoothRadio(on) ? S_OK : E_NOINTERFACE;
      bool switched = false;
      ForEachPresentDevice(GUID_DEVCLASS_BLUETOOTH, [&](HDEVINFO set, SP_DEVINFO_DATA& device) {
        if (ChangeDeviceState(set, device, on ? DICS_ENABLE : DICS_DISABLE, DICS_FLAG_CONFIGSPECIFIC)) switched = true;
        return true;
      });
      return switched ? S_OK : E_NOINTERFACE;
    }
    const bool listed = ForEachRadio(radioManager, [&](HRESULT, IRadioInstance* radio) {
      if (radio) result = radio->SetRadioState(on ? DRS_RADIO_ON : DRS_SW_RADIO_OFF, kSwitchTimeoutSeconds);
      return true;
    });
    if (!listed) return S_FALSE;
  } catch (const std::exception& e) {
    TYK_LOG(7, &g_tag, L"RadioManagement::SetRadioStatus exception: %hs", e.what());
  } catch (...) {
    TYK_LOG(7, &g_tag, L"RadioManagement::SetRadioStatus BUG: nonstandard exception");
  }
  return result;
}
