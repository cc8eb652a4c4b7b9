// The COM sinks of the Network List Manager's events. They pass every event on to the
// monitor (which only signals a re-read) and carry no logic of their own. The common base
// holds the reference count and the connection-point registration, and keeps a release on
// a thread other than the advising one from making a cross-thread COM call.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (nevo_values.h)
#include <windows.h>
#include <netlistmgr.h>
#include <ocidl.h>

#include <memory>

#include "log/log.h"

class TykWinNLMMonitor;

class TykWinNLMEventsBase : private tyk::log::logging_base {
 public:
  TykWinNLMEventsBase(TykWinNLMMonitor* callback, std::shared_ptr<tyk::log::ILogger> logger);

  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef();
  // The release that reaches 0 destroys the object.
  virtual ULONG STDMETHODCALLTYPE Release();
  // Unadvises as Unadvise does.
  virtual ~TykWinNLMEventsBase();
  // Registers `sink` (this object's event interface `iid`) on the container's connection
  // point, unadvising an earlier registration first. Remembers the calling thread.
  virtual HRESULT Advise(IUnknown* sink, IConnectionPointContainer* container, REFIID iid);
  // Drops the registration: the COM call on the advising thread only (elsewhere it is
  // skipped). A registration the manager already lost (RPC_E_DISCONNECTED,
  // CONNECT_E_NOCONNECTION) counts as dropped.
  virtual HRESULT Unadvise();

 protected:
  TykWinNLMMonitor* callback() const { return callback_; }
  using tyk::log::logging_base::logger;
  using tyk::log::logging_base::tag;

 private:
  IConnectionPoint* point_ = nullptr;
  DWORD cookie_ = 0;
  LONG refs_ = 0;
  DWORD advise_thread_ = 0;
  TykWinNLMMonitor* callback_;
};

// INetworkEvents: a network was added or deleted, its connectivity or properties changed.
class TykWinNLMNetworkEvents : public INetworkEvents, public TykWinNLMEventsBase {
 public:
  TykWinNLMNetworkEvents(TykWinNLMMonitor* callback, std::shared_ptr<tyk::log::ILogger> logger);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return TykWinNLMEventsBase::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return TykWinNLMEventsBase::Release(); }
  HRESULT STDMETHODCALLTYPE NetworkAdded(GUID network_id) override;
  HRESULT STDMETHODCALLTYPE NetworkDeleted(GUID network_id) override;
  HRESULT STDMETHODCALLTYPE NetworkConnectivityChanged(GUID network_id, NLM_CONNECTIVITY connectivity) override;
  HRESULT STDMETHODCALLTYPE NetworkPropertyChanged(GUID network_id, NLM_NETWORK_PROPERTY_CHANGE flags) override;
  using TykWinNLMEventsBase::Advise;
  virtual HRESULT Advise(IConnectionPointContainer* container);
};

// INetworkConnectionEvents: a connection's connectivity or properties changed.
class TykWinNLMNetworkConnectionEvents : public INetworkConnectionEvents, public TykWinNLMEventsBase {
 public:
  TykWinNLMNetworkConnectionEvents(TykWinNLMMonitor* callback, std::shared_ptr<tyk::log::ILogger> logger);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return TykWinNLMEventsBase::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return TykWinNLMEventsBase::Release(); }
  HRESULT STDMETHODCALLTYPE NetworkConnectionConnectivityChanged(GUID connection_id,
                                                                 NLM_CONNECTIVITY connectivity) override;
  HRESULT STDMETHODCALLTYPE NetworkConnectionPropertyChanged(GUID connection_id,
                                                             NLM_CONNECTION_PROPERTY_CHANGE flags) override;
  using TykWinNLMEventsBase::Advise;
  virtual HRESULT Advise(IConnectionPointContainer* container);
};
