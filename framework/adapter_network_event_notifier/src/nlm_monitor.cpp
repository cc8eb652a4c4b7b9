#include "tyk/framework/nevo/nlm_monitor.h"

#include <objbase.h>
#include <ocidl.h>

#include <cstring>
#include <new>

#include "tyk/framework/nevo/nevo_values.h"

namespace {

constexpr char kMonitorTag[] = "NLMMonitor";
constexpr DWORD kServiceMask = SERVICE_NOTIFY_STOPPED | SERVICE_NOTIFY_STOP_PENDING | SERVICE_NOTIFY_RUNNING;
constexpr DWORD kSinkRetryMs = 1000;

// The calling thread's last error as an HRESULT; never a success.
HRESULT last_error_result() {
  const DWORD e = GetLastError();
  return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
}

void close_service(SC_HANDLE& handle) {
  if (handle) CloseServiceHandle(handle);
  handle = nullptr;
}

void close_event(HANDLE& handle) {
  if (handle) CloseHandle(handle);
  handle = nullptr;
}

template <class T>
void release(T*& sink) {
  if (sink) sink->Release();
  sink = nullptr;
}

}  // namespace

HRESULT TykWinNLMChangeListener::OnNLMChanges(const std::vector<TykWinNLMChange>&) { return E_NOTIMPL; }

TykWinNLMMonitor::TykWinNLMMonitor(std::shared_ptr<tyk::log::ILogger> logger, TykWinNLMChangeListener* listener)
    : logging_base(std::move(logger), kMonitorTag), listener_(listener) {}

TykWinNLMMonitor::~TykWinNLMMonitor() {
  close_service(netprofm_.handle);
  close_service(nla_.handle);
  close_service(manager_);
  close_event(nla_event_);
  close_event(stop_event_);
  if (advapi_) FreeLibrary(advapi_);
  release(network_events_);
  release(connection_events_);
}

bool TykWinNLMMonitor::debug() const { return logger()->get_level() <= 0; }

// --- set-up ---

HRESULT TykWinNLMMonitor::Initialize() {
  if (advapi_) {
    logger()->log(5, &tag(), "TykWinNLMMonitor.Initialize.warn Multiple initialization");
    return S_OK;
  }
  auto fail = [&](const char* text) {
    const HRESULT hr = last_error_result();
    logger()->log(5, &tag(), text, hr);
    Uninitialize();
    return hr;
  };
  advapi_ = LoadLibraryW(L"advapi32.dll");
  if (!advapi_) return fail("TykWinNLMMonitor.Initialize.LoadLibrary.fail [code:0x%x]");
  notify_ = reinterpret_cast<notify_function>(GetProcAddress(advapi_, "NotifyServiceStatusChangeW"));
  if (!notify_) return fail("TykWinNLMMonitor.Initialize.GetProcAddress.fail [code:0x%x]");
  stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stop_event_) return fail("TykWinNLMMonitor.Initialize.CreateEvent.fail [code:0x%x]");
  nla_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!nla_event_) return fail("TykWinNLMMonitor.Initialize.CreateEvent.fail [code:0x%x]");
  const HRESULT hr = OpenServiceHandles();
  if (FAILED(hr)) {
    logger()->log(5, &tag(), "TykWinNLMMonitor.Initialize.OpenServiceHandles.fail [code:0x%x]", hr);
    Uninitialize();
  }
  return hr;
}

HRESULT TykWinNLMMonitor::OpenServiceHandles() {
  if (!manager_) {
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    if (!manager_) {
      const HRESULT hr = last_error_result();
      logger()->log(5, &tag(), "TykWinNLMMonitor.OpenServiceHandles.OpenSCManager.fail [code:0x%x]", hr);
      return hr;
    }
  }
  constexpr DWORD kAccess =
      SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS | SERVICE_START | SERVICE_STOP;
  auto close_all = [&] {
    close_service(netprofm_.handle);
    close_service(nla_.handle);
    close_service(manager_);
  };
  nla_.handle = OpenServiceW(manager_, nla_.name, kAccess);
  if (!nla_.handle) {
    const HRESULT hr = last_error_result();
    logger()->log(7, &tag(), "OpenServiceHandles NLASvc failed with (0x%x).", hr);
    logger()->log(5, &tag(), "TykWinNLMMonitor.OpenServiceHandles.OpenService.NLASvc.fail [code:0x%x]", hr);
    close_all();
    return hr;
  }
  netprofm_.handle = OpenServiceW(manager_, netprofm_.name, kAccess);
  if (!netprofm_.handle) {
    const HRESULT hr = last_error_result();
    logger()->log(5, &tag(), "TykWinNLMMonitor.OpenServiceHandles.OpenSCManager.NetProFM.fail [code:0x%x]", hr);
    close_all();
    return hr;
  }
  return S_OK;
}

HRESULT TykWinNLMMonitor::Uninitialize() {
  close_service(netprofm_.handle);
  close_service(nla_.handle);
  close_service(manager_);
  close_event(nla_event_);
  close_event(stop_event_);
  notify_ = nullptr;
  if (advapi_) FreeLibrary(advapi_);
  advapi_ = nullptr;
  return S_OK;
}

// --- the thread ---

HRESULT TykWinNLMMonitor::StartMonitoring(const std::vector<TykWinNLMNetwork>* initial) {
  stop_requested_ = false;
  if (!stop_event_ || !nla_event_) return E_HANDLE;
  if (initial) {
    last_known_ = *initial;
    logger()->log(0, &tag(), "StartMonitoring initialState [size:%d]", static_cast<int>(last_known_.size()));
    if (debug())
      for (const auto& n : last_known_)
        logger()->log_w(0, &tag(), L" * [id:%s, name: %s, adapterId: %s]", guid_to_upper_text(n.network_id).c_str(),
                        n.name.c_str(), guid_to_upper_text(n.adapter_id).c_str());
  }
  thread_ = CreateThread(nullptr, 0, &ThreadProcedure, this, 0, nullptr);
  if (!thread_) {
    const HRESULT hr = last_error_result();
    logger()->log(5, &tag(), "TykWinNLMMonitor.StartMonitoring.CreateThread.fail [rv:0x%x]", hr);
    return hr;
  }
  logger()->log(0, &tag(), "TykWinNLMMonitor.StartMonitoring.success");
  return S_OK;
}

void TykWinNLMMonitor::StopMonitoring() {
  stop_requested_ = true;
  if (stop_event_ && !SetEvent(stop_event_))
    logger()->log(5, &tag(), "TykWinNLMMonitor.StopMonitoring.SetEvent.fail [code:0x%x]", last_error_result());
  if (thread_) {
    const DWORD rc = WaitForSingleObject(thread_, INFINITE);
    if (rc != WAIT_OBJECT_0) {
      // Never ended by force: the stop event is set, so the thread ends on its own.
      logger()->log(5, &tag(), "TykWinNLMMonitor.StopMonitoring.Thread.fail [rc:0x%x, err:0x%x]", rc, GetLastError());
      WaitForSingleObject(thread_, INFINITE);
    }
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  stop_requested_ = false;
  logger()->log(0, &tag(), "TykWinNLMMonitor.StopMonitoring.success");
}

DWORD WINAPI TykWinNLMMonitor::ThreadProcedure(LPVOID parameter) {
  return static_cast<DWORD>(static_cast<TykWinNLMMonitor*>(parameter)->Run());
}

HRESULT TykWinNLMMonitor::Run() {
  logger()->log(0, &tag(), "TykWinNLMMonitor.ThreadProcedure.info [thid:%lu]", static_cast<unsigned long>(GetCurrentThreadId()));
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    logger()->log(5, &tag(), "TykWinNLMMonitor.ThreadProcedure.CoInitializeEx.fail [code:0x%x]", hr);
    return hr;
  }
  hr = RegisterUntilDone(netprofm_, 500,
                         "TykWinNLMMonitor.ThreadProcedure.RegisterNetProFMServiceChangeNotification.fail [code:0x%x]");
  if (SUCCEEDED(hr))
    hr = RegisterUntilDone(nla_, 500, "TykWinNLMMonitor.ThreadProcedure.RegisterNLAServiceChangeNotification.fail [code:0x%x]");
  const HANDLE waits[2] = {stop_event_, nla_event_};
  for (int i = 0; i < 2; ++i)
    if (!waits[i]) {
      logger()->log(7, &tag(), "TykWinNLMMonitor.ThreadProcedure.fail invalid wait handle [position:%d]", i);
      hr = E_HANDLE;
    }
  if (FAILED(hr)) {
    CoUninitialize();
    return hr;
  }
  for (;;) {
    // Calls that ran in a sleep of a registration retry left their work here.
    if (nla_.renew || netprofm_.renew || sinks_to_unregister_ || sinks_to_register_) PostAPCOperations();
    const DWORD rc = WaitForMultipleObjectsEx(2, waits, FALSE, sinks_retry_ ? kSinkRetryMs : INFINITE, TRUE);
    logger()->log(0, &tag(), "TykWinNLMMonitor.ThreadProcedure.WaitForMultipleObjectsEx.info [code:0x%x]", rc);
    if (rc == WAIT_OBJECT_0) {
      UnregisterNLACallBacks();
      CoUninitialize();
      return S_OK;
    }
    if (rc == WAIT_OBJECT_0 + 1) {
      ResetEvent(nla_event_);
      ReadNetworks();
    } else if (rc == WAIT_IO_COMPLETION) {
      PostAPCOperations();
    } else if (rc == WAIT_TIMEOUT) {
      sinks_retry_ = false;
      if (nla_.running && netprofm_.running && !stop_requested_) RegisterSinks();
    } else if (rc == WAIT_FAILED) {
      hr = last_error_result();
      logger()->log(5, &tag(), "TykWinNLMMonitor.ThreadProcedure.WaitForMultipleObjectsEx.fail [code:0x%x]", hr);
      CoUninitialize();
      return hr;
    }
  }
}

void TykWinNLMMonitor::ReadNetworks() {
  TykWinNLMManager access(logger());
  std::vector<TykWinNLMNetwork> fresh;
  HRESULT hr = access.ListNetworks(fresh, false);
  if (FAILED(hr)) logger()->log(5, &tag(), "TykWinNLMMonitor.DetectNLMChanges.ListNetworks.fail [code:0x%x]", hr);
  else hr = DetectNLMChanges(fresh);
  if (FAILED(hr)) logger()->log(5, &tag(), "TykWinNLMMonitor.ThreadProcedure.DetectNLMChanges.fail [code:0x%x]", hr);
  DeliverChanges();
}

void TykWinNLMMonitor::DeliverChanges() {
  if (pending_.empty()) return;
  if (listener_->OnNLMChanges(pending_) == 10) {
    pending_.clear();
    return;
  }
  for (const auto& change : pending_) listener_->OnNLMChange(change);
  pending_.clear();
}

// --- service notifications ---

HRESULT TykWinNLMMonitor::RegisterServiceChangeNotification(watched_service& service) {
  if (!notify_) {
    logger()->log(5, &tag(), "TykWinNLMMonitor.%s.Check.fail pfn_NotifyServiceStatusChange is NULL",
                  service.register_name);
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  }
  if (!service.handle) {
    logger()->log(5, &tag(), "TykWinNLMMonitor.%s.Check.fail %s is NULL", service.register_name, service.handle_word);
    return E_HANDLE;
  }
  std::memset(&service.buffer, 0, sizeof service.buffer);
  service.buffer.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
  service.buffer.pfnNotifyCallback = &service == &nla_ ? &OnNlaSvcStatusChanged : &OnNetProFMSvcStatusChanged;
  service.buffer.pContext = this;
  logger()->log(0, &tag(), "TykWinNLMMonitor.%s.Register.Notify.%s", service.register_name, service.notify_word);
  const DWORD e = notify_(service.handle, kServiceMask, &service.buffer);
  if (e != ERROR_SUCCESS) {
    const HRESULT hr = HRESULT_FROM_WIN32(e);
    logger()->log(5, &tag(), "TykWinNLMMonitor.%s.Register.Notify.%s.fail [code:0x%x]", service.register_name,
                  service.notify_word, hr);
    return hr;
  }
  return S_OK;
}

HRESULT TykWinNLMMonitor::RegisterUntilDone(watched_service& service, DWORD retry_ms, const char* failure) {
  HRESULT hr;
  while (FAILED(hr = RegisterServiceChangeNotification(service))) {
    logger()->log(5, &tag(), failure, hr);
    if (stop_requested_) break;
    SleepEx(retry_ms, TRUE);
    if (stop_requested_) break;
  }
  return hr;
}

VOID CALLBACK TykWinNLMMonitor::OnNlaSvcStatusChanged(PVOID parameter) {
  auto* self = static_cast<TykWinNLMMonitor*>(static_cast<PSERVICE_NOTIFYW>(parameter)->pContext);
  self->OnServiceStatusChanged(self->nla_);
}

VOID CALLBACK TykWinNLMMonitor::OnNetProFMSvcStatusChanged(PVOID parameter) {
  auto* self = static_cast<TykWinNLMMonitor*>(static_cast<PSERVICE_NOTIFYW>(parameter)->pContext);
  self->OnServiceStatusChanged(self->netprofm_);
}

void TykWinNLMMonitor::OnServiceStatusChanged(watched_service& service) {
  const SERVICE_NOTIFYW& notice = service.buffer;
  if (notice.dwNotificationStatus != ERROR_SUCCESS) {
    logger()->log(5, &tag(), "TykWinNLMMonitor.%sOsCallback.%s.fail [code:0x%x]", service.callback_name,
                  service.status_word, notice.dwNotificationStatus);
  } else {
    const DWORD state = notice.ServiceStatus.dwCurrentState;
    logger()->log(0, &tag(), "TykWinNLMMonitor.%s.state [dwCurrentState:%d]", service.callback_name, state);
    const bool down = state == SERVICE_STOPPED || state == SERVICE_STOP_PENDING;
    if ((service.running && down) || (!service.running && state == SERVICE_RUNNING)) {
      service.running = !down;
      logger()->log(2, &tag(), "TykWinNLMMonitor.%s.state [dwCurrentState:%d]", service.callback_name, state);
      ServiceStateChangeProcessing();
    }
    if (state == SERVICE_STOPPED) {
      if (!service.handle) {
        logger()->log(5, &tag(), "TykWinNLMMonitor.%s.StartService.warn %s is NULL", service.callback_name,
                      service.handle_word);
      } else if (!StartServiceW(service.handle, 0, nullptr)) {
        logger()->log(5, &tag(), service.start_failure, GetLastError());
      }
    }
  }
  service.renew = true;
}

void TykWinNLMMonitor::ServiceStateChangeProcessing() {
  if (nla_.running && netprofm_.running) {
    logger()->log(2, &tag(), "TykWinNLMMonitor.ServiceStateChangeProcessing.NLACallbacks.Register.Required");
    sinks_to_register_ = true;
    sinks_to_unregister_ = false;
  } else {
    logger()->log(2, &tag(), "TykWinNLMMonitor.ServiceStateChangeProcessing.NLACallbacks.Unregister.Required");
    sinks_to_unregister_ = true;
    sinks_to_register_ = false;
  }
}

void TykWinNLMMonitor::PostAPCOperations() {
  if (nla_.renew) {
    nla_.renew = false;
    RegisterUntilDone(nla_, 1000, "TykWinNLMMonitor.PostAPCOperations.RegisterNLAServiceChangeNotification.fail [code:0x%x]");
  }
  if (netprofm_.renew) {
    netprofm_.renew = false;
    RegisterUntilDone(netprofm_, 1000,
                      "TykWinNLMMonitor.PostAPCOperations.RegisterNetProFMServiceChangeNotification.fail [code:0x%x]");
  }
  if (sinks_to_unregister_) {
    sinks_to_unregister_ = false;
    sinks_retry_ = false;
    UnregisterNLACallBacks();
  }
  if (sinks_to_register_) {
    sinks_to_register_ = false;
    RegisterSinks();
  }
}

// --- the sinks ---

void TykWinNLMMonitor::RegisterSinks() {
  const bool were_advised = connection_events_ && network_events_;
  const HRESULT hr = RegisterNLACallBacks();
  sinks_retry_ = FAILED(hr);
  if (FAILED(hr) || were_advised) return;
  // Nothing was told of the changes made while no sink listened (before the first
  // advise, while netprofm was away, while an advise kept failing): the list is read
  // once, as for a notified change, by the thread's next wait.
  logger()->log(0, &tag(), "TykWinNLMMonitor.RegisterSinks.info reading the list after advising");
  SignalNLAEvent();
}

HRESULT TykWinNLMMonitor::RegisterNLACallBacks() {
  if (connection_events_ && network_events_) {
    logger()->log(5, &tag(), "TykWinNLMMonitor.RegisterNLACallBacks.AlreadyRunning");
    return S_OK;
  }
  logger()->log(2, &tag(), "TykWinNLMMonitor.RegisterNLACallBacks.Start");
  INetworkListManager* nlm = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                reinterpret_cast<void**>(&nlm));
  if (hr != S_OK) {
    if (nlm) nlm->Release();
    logger()->log(5, &tag(), "TykWinNLMMonitor.RegisterNLACallBacks.CoCreateInstance.fail [hr:0x%x]", hr);
    return hr;
  }
  IConnectionPointContainer* container = nullptr;
  hr = nlm->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
  nlm->Release();
  if (FAILED(hr) || !container) {
    if (SUCCEEDED(hr)) hr = E_NOINTERFACE;
    logger()->log(5, &tag(), "TykWinNLMMonitor.RegisterNLACallBacks.QueryInterface.IConnectionPointContainer.fail [hr:0x%x]",
                  hr);
    return hr;
  }
  auto* connection_events = new (std::nothrow) TykWinNLMNetworkConnectionEvents(this, logger());
  if (!connection_events) {
    container->Release();
    logger()->log(5, &tag(),
                  "TykWinNLMMonitor.RegisterNLACallBacks.TykWinNLMNetworkConnectionEvents.Allocation.fail [hr:0x%x]",
                  E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  connection_events->AddRef();
  auto* network_events = new (std::nothrow) TykWinNLMNetworkEvents(this, logger());
  if (!network_events) {
    connection_events->Release();
    container->Release();
    logger()->log(5, &tag(), "TykWinNLMMonitor.RegisterNLACallBacks.TykWinNLMNetworkEvents.Allocation.fail [hr:0x%x]",
                  E_OUTOFMEMORY);
    return E_OUTOFMEMORY;
  }
  network_events->AddRef();
  hr = connection_events->Advise(container);
  if (FAILED(hr)) {
    logger()->log(5, &tag(), "TykWinNLMMonitor.RegisterNLACallBacks.Advise.TykWinNLMNetworkConnectionEvents.fail [hr:0x%x]",
                  hr);
  } else if (FAILED(hr = network_events->Advise(container))) {
    logger()->log(5, &tag(), "TykWinNLMMonitor.RegisterNLACallBacks.Advise.TykWinNLMNetworkEvents.fail [hr:0x%x]", hr);
    const HRESULT undone = connection_events->Unadvise();
    if (FAILED(undone))
      logger()->log(5, &tag(),
                    "TykWinNLMMonitor.RegisterNLACallBacks.Unadvise.TykWinNLMNetworkConnectionEvents.fail [hr:0x%x]",
                    undone);
  }
  container->Release();
  if (FAILED(hr)) {
    network_events->Release();
    connection_events->Release();
    return hr;
  }
  release(connection_events_);
  release(network_events_);
  connection_events_ = connection_events;
  network_events_ = network_events;
  logger()->log(0, &tag(), "TykWinNLMMonitor.RegisterNLACallBacks.success");
  return S_OK;
}

HRESULT TykWinNLMMonitor::UnregisterNLACallBacks() {
  HRESULT events = S_OK, connections = S_OK;
  if (network_events_) {
    events = network_events_->Unadvise();
    if (FAILED(events))
      logger()->log(5, &tag(), "TykWinNLMMonitor.UnregisterNLACallBacks.Unadvise.TykWinNLMNetworkEvents.fail [codeEvents:0x%x]",
                    events);
    release(network_events_);
  }
  if (connection_events_) {
    connections = connection_events_->Unadvise();
    if (FAILED(connections))
      logger()->log(5, &tag(),
                    "TykWinNLMMonitor.UnregisterNLACallBacks.Unadvise.TykWinNLMNetworkConnectionEvents.fail "
                    "[codeConnections:0x%x]",
                    connections);
    release(connection_events_);
  }
  if (FAILED(events)) return events;
  if (FAILED(connections)) return connections;
  logger()->log(0, &tag(), "TykWinNLMMonitor.UnregisterNLACallBacks.success");
  return S_OK;
}

// --- what the sinks call ---

HRESULT TykWinNLMMonitor::SignalNLAEvent() {
  if (!SetEvent(nla_event_)) {
    const HRESULT hr = last_error_result();
    logger()->log(5, &tag(), "TykWinNLMMonitor.SignalNLAEvent.SetEvent.fail [code:0x%x]", hr);
    return hr;
  }
  return S_OK;
}

HRESULT TykWinNLMMonitor::OnNetworkConnectionPropertyChanged(const GUID& connection_id, DWORD flags) {
  logger()->log(0, &tag(), "TykWinNLMMonitor.OnNetworkConnectionPropertyChanged Notified [connectionId:%s, flags:0x%x]",
                tyk::nevo::guid_to_string(connection_id).c_str(), flags);
  if (nla_event_) SignalNLAEvent();
  return S_OK;
}

HRESULT TykWinNLMMonitor::OnNetworkConnectionConnectivityChanged(const GUID& connection_id, DWORD connectivity) {
  logger()->log(0, &tag(),
                "TykWinNLMMonitor.OnNetworkConnectionConnectivityChanged Notified [connectionId:%s, newConnectivity:0x%x]",
                tyk::nevo::guid_to_string(connection_id).c_str(), connectivity);
  if (nla_event_) SignalNLAEvent();
  return S_OK;
}

HRESULT TykWinNLMMonitor::OnNetworkConnectivityChanged(const GUID& network_id, DWORD connectivity) {
  logger()->log(0, &tag(), "TykWinNLMMonitor.OnNetworkConnectivityChanged Notified [networkId:%s, newConnectivity:0x%x]",
                tyk::nevo::guid_to_string(network_id).c_str(), connectivity);
  if (nla_event_) SignalNLAEvent();
  return S_OK;
}

HRESULT TykWinNLMMonitor::OnNetworkPropertyChanged(const GUID& network_id, DWORD flags) {
  logger()->log(0, &tag(), "TykWinNLMMonitor.OnNetworkPropertyChanged Notified [networkId:%s, newConnectivity:0x%x]",
                tyk::nevo::guid_to_string(network_id).c_str(), flags);
  if (nla_event_) SignalNLAEvent();
  return S_OK;
}

HRESULT TykWinNLMMonitor::OnNetworkAdded(const GUID& network_id) {
  logger()->log(0, &tag(), "TykWinNLMMonitor.OnNetworkAdded Notified [networkId:%s]",
                tyk::nevo::guid_to_string(network_id).c_str());
  if (nla_event_) SignalNLAEvent();
  return S_OK;
}

HRESULT TykWinNLMMonitor::OnNetworkDeleted(const GUID& network_id) {
  logger()->log(0, &tag(), "TykWinNLMMonitor.OnNetworkDeleted Notified [networkId:%s]",
                tyk::nevo::guid_to_string(network_id).c_str());
  if (nla_event_) SignalNLAEvent();
  return S_OK;
}

HRESULT TykWinNLMMonitor::UpdateNetworks() {
  logger()->log(0, &tag(), "TykWinNLMMonitor.UpdateNetworks.start");
  if (!nla_event_) return E_HANDLE;
  return SignalNLAEvent();
}
