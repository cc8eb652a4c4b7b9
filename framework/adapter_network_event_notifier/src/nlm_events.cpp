/*
 * COM event sinks that receive Network List Manager network and connection notifications and pass
 * each one to the TykWinNLMMonitor given at construction. TykWinNLMEventsBase holds what both
 * sinks share: an interlocked reference count and one registration, made of the connection point,
 * its cookie and the registering thread. Each sink answers QueryInterface for its own interface
 * and calls the base Advise with that interface's IID. Advise first drops any earlier
 * registration, and Unadvise, also run by the destructor, drops the current one. Handlers forward
 * the event, log a monitor failure and still report success.
 */
#include "tyk/framework/nevo/nlm_events.h"

#include <olectl.h>

#include "tyk/framework/nevo/nevo_values.h"
#include "tyk/framework/nevo/nlm_monitor.h"

namespace {

// Log tag for the base, and through it for both sink classes.
constexpr char kEventTag[] = "NLMEvent";

}  // namespace

// --- the base ---

TykWinNLMEventsBase::TykWinNLMEventsBase(TykWinNLMMonitor* callback, std::shared_ptr<tyk::log::ILogger> logger)
    : logging_base(std::move(logger), kEventTag), callback_(callback) {}

// Interlocked, so references may be taken and dropped on any thread.
ULONG STDMETHODCALLTYPE TykWinNLMEventsBase::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

ULONG STDMETHODCALLTYPE TykWinNLMEventsBase::Release() {
  const LONG n = InterlockedDecrement(&refs_);
  // The object deletes itself at zero, so it must live on the heap and be ended through Release.
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

TykWinNLMEventsBase::~TykWinNLMEventsBase() {
  // A failure here can only be logged, since the object is going away.
  const HRESULT hr = Unadvise();
  if (FAILED(hr)) logger()->log(5, &tag(), "TykWinNLMEventsBase.~TykWinNLMEventsBase.Unadvise.fail [code:0x%x]", hr);
}

HRESULT TykWinNLMEventsBase::Advise(IUnknown* sink, IConnectionPointContainer* container, REFIID iid) {
  if (!container || !sink) return E_INVALIDARG;
  HRESULT hr = S_OK;
  // A registration already held is dropped first. If that fails, the old one stays and its code is
  // returned.
  if (point_ && (hr = Unadvise()) != S_OK) {
    logger()->log(5, &tag(), "TykWinNLMEventsBase.Advise.Unadvise.fail [code:0x%x]", hr);
    return hr;
  }
  IConnectionPoint* point = nullptr;
  hr = container->FindConnectionPoint(iid, &point);
  if (hr != S_OK) {
    // Any result other than S_OK counts as failure, success codes such as S_FALSE included, and a
    // point returned with it is released.
    if (point) point->Release();
    logger()->log(5, &tag(), "TykWinNLMEventsBase.Advise.FindConnectionPoint.fail [code:0x%x]", hr);
    return hr;
  }
  DWORD cookie = 0;
  // The connection point will call into this object through sink. The cookie identifies the
  // registration for Unadvise.
  hr = point->Advise(sink, &cookie);
  if (hr != S_OK) {
    cookie_ = 0;
    point->Release();
    logger()->log(5, &tag(), "TykWinNLMEventsBase.Advise.Advise.fail [code:0x%x]", hr);
    return hr;
  }
  point_ = point;
  cookie_ = cookie;
  // Recorded so that Unadvise calls the connection point only from the registering thread.
  advise_thread_ = GetCurrentThreadId();
  return S_OK;
}

HRESULT TykWinNLMEventsBase::Unadvise() {
  if (!point_) return S_OK;
  // On another thread the registration is not removed: only the point reference is dropped and the
  // state is reset.
  if (advise_thread_ == GetCurrentThreadId()) {
    const HRESULT hr = point_->Unadvise(cookie_);
    // A manager that went away, or a registration it no longer has, leaves nothing to drop.
    if (hr != S_OK && hr != RPC_E_DISCONNECTED && hr != CONNECT_E_NOCONNECTION && hr != OLE_E_NOCONNECTION) {
      logger()->log(5, &tag(), "TykWinNLMEventsBase.Unadvise.Unadvise.fail [code:0x%x]", hr);
      return hr;
    }
  } else {
    logger()->log(0, &tag(), "TykWinNLMEventsBase.Unadvise.Unadvise this->adviseThId != GetCurrentThreadId");
  }
  // Reached on success, on a tolerated code or on another thread. Any other failure returns above
  // and keeps point_, so a later Unadvise can try again.
  point_->Release();
  point_ = nullptr;
  cookie_ = 0;
  advise_thread_ = 0;
  return S_OK;
}

// --- network events ---

TykWinNLMNetworkEvents::TykWinNLMNetworkEvents(TykWinNLMMonitor* callback, std::shared_ptr<tyk::log::ILogger> logger)
    : TykWinNLMEventsBase(callback, std::move(logger)) {}

// IID_IUnknown and IID_INetworkEvents return the same INetworkEvents pointer, so the object has
// one identity. The AddRef accounts for the reference handed out.
HRESULT STDMETHODCALLTYPE TykWinNLMNetworkEvents::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_INetworkEvents) {
    *object = static_cast<INetworkEvents*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT TykWinNLMNetworkEvents::Advise(IConnectionPointContainer* container) {
  // Registers this object as the sink for the network-event interface.
  return TykWinNLMEventsBase::Advise(static_cast<INetworkEvents*>(this), container, IID_INetworkEvents);
}

HRESULT STDMETHODCALLTYPE TykWinNLMNetworkEvents::NetworkAdded(GUID network_id) {
  const HRESULT hr = callback()->OnNetworkAdded(network_id);
  if (FAILED(hr))
    logger()->log(5, &tag(), "TykWinNLMNetworkEvents.NetworkAdded.OnNetworkAdded.fail [code:0x%x, guid:%s]", hr,
                  tyk::nevo::guid_to_string(network_id).c_str());
  // S_OK is returned whatever the monitor reports. A failure is only logged, with the network id.
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TykWinNLMNetworkEvents::NetworkDeleted(GUID network_id) {
  const HRESULT hr = callback()->OnNetworkDeleted(network_id);
  if (FAILED(hr))
    logger()->log(5, &tag(), "TykWinNLMNetworkEvents.NetworkDeleted.OnNetworkDeleted.fail [code:0x%x, guid:%s]", hr,
                  tyk::nevo::guid_to_string(network_id).c_str());
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TykWinNLMNetworkEvents::NetworkConnectivityChanged(GUID network_id,
                                                                             NLM_CONNECTIVITY connectivity) {
  const HRESULT hr = callback()->OnNetworkConnectivityChanged(network_id, static_cast<DWORD>(connectivity));
  if (FAILED(hr))
    logger()->log(5, &tag(),
                  "TykWinNLMNetworkEvents.NetworkConnectivityChanged.OnNetworkConnectivityChanged.fail [code:0x%x, "
                  "guid:%s, newConnectivity:0x%x]",
                  hr, tyk::nevo::guid_to_string(network_id).c_str(), static_cast<DWORD>(connectivity));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TykWinNLMNetworkEvents::NetworkPropertyChanged(GUID network_id,
                                                                         NLM_NETWORK_PROPERTY_CHANGE flags) {
  const HRESULT hr = callback()->OnNetworkPropertyChanged(network_id, static_cast<DWORD>(flags));
  if (FAILED(hr))
    logger()->log(5, &tag(),
                  "TykWinNLMNetworkEvents.NetworkPropertyChanged.OnNetworkPropertyChanged.fail [code:0x%x, guid:%s, "
                  "flags:0x%x]",
                  hr, tyk::nevo::guid_to_string(network_id).c_str(), static_cast<DWORD>(flags));
  return S_OK;
}

// --- connection events ---

TykWinNLMNetworkConnectionEvents::TykWinNLMNetworkConnectionEvents(TykWinNLMMonitor* callback,
                                                                   std::shared_ptr<tyk::log::ILogger> logger)
    : TykWinNLMEventsBase(callback, std::move(logger)) {}

// Same identity rule as the network sink's QueryInterface, for the connection-event interface.
HRESULT STDMETHODCALLTYPE TykWinNLMNetworkConnectionEvents::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_INetworkConnectionEvents) {
    *object = static_cast<INetworkConnectionEvents*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT TykWinNLMNetworkConnectionEvents::Advise(IConnectionPointContainer* container) {
  // Registers this object as the sink for the connection-event interface.
  return TykWinNLMEventsBase::Advise(static_cast<INetworkConnectionEvents*>(this), container,
                                     IID_INetworkConnectionEvents);
}

HRESULT STDMETHODCALLTYPE TykWinNLMNetworkConnectionEvents::NetworkConnectionConnectivityChanged(
    GUID connection_id, NLM_CONNECTIVITY connectivity) {
  const HRESULT hr = callback()->OnNetworkConnectionConnectivityChanged(connection_id, static_cast<DWORD>(connectivity));
  if (FAILED(hr))
    logger()->log(5, &tag(),
                  "TykWinNLMNetworkConnectionEvents.NetworkConnectionConnectivityChanged."
                  "OnNetworkConnectionConnectivityChanged.fail [code:0x%x]",
                  hr);
  // The caller always sees S_OK. These log lines carry only the code, without the connection id.
  return S_OK;
}

HRESULT STDMETHODCALLTYPE TykWinNLMNetworkConnectionEvents::NetworkConnectionPropertyChanged(
    GUID connection_id, NLM_CONNECTION_PROPERTY_CHANGE flags) {
  const HRESULT hr = callback()->OnNetworkConnectionPropertyChanged(connection_id, static_cast<DWORD>(flags));
  if (FAILED(hr))
    logger()->log(5, &tag(),
                  "TykWinNLMNetworkConnectionEvents.NetworkConnectionPropertyChanged."
                  "OnNetworkConnectionPropertyChanged.fail [code:0x%x]",
                  hr);
  // The monitor's failure is logged and S_OK returned, as for connectivity changes.
  return S_OK;
}
