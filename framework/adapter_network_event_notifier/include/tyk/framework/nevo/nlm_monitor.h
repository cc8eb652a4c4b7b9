// Keeps the engine's view of the Network List Manager current. The manager's events (the
// sinks) only set the re-read event; the monitor's own thread then lists every network
// again, turns the difference against its last known state into change records and hands
// them to its listener. It also follows the two services behind the manager ("NlaSvc",
// "netprofm") through status notifications: the sinks are registered while both run,
// dropped when either stops, and a stopped service is started.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (nevo_values.h)
#include <windows.h>
#include <winsvc.h>

#include <atomic>
#include <memory>
#include <vector>

#include "log/log.h"
#include "tyk/framework/nevo/nlm_events.h"
#include "tyk/framework/nevo/nlm_network.h"

enum TykWinNLMChangeType : DWORD {
  NameChange = 1,
  DescChange = 2,
  NetDomainTypeChange = 3,
  NetClassChange = 4,
  NetConnectivityChanged = 5,
  NetCategoryChange = 6,
  NetConnectivityDeleted = 0x10,
  NetConnectivityAdded = 0x11,
  ConnAdapterChange = 0x101,
  ConnDomainTypeChange = 0x102,
  ConnConnectivityChange = 0x103,
  NetAdded = 0x201,
  NetDeleted = 0x202,
};

// One change record: the network as the monitor knows it right after the change (a
// deleted network as last known, marked disconnected) and, for the connection types, the
// connection concerned.
struct TykWinNLMChange {
  DWORD type = 0;  // TykWinNLMChangeType
  TykWinNLMNetwork network;
  GUID connection_id{};
};

// Where the monitor delivers its records, on its own thread.
class TykWinNLMChangeListener {
 public:
  virtual HRESULT OnNLMChange(const TykWinNLMChange& change) = 0;
  // 10: the batch was taken; anything else makes the monitor deliver the records one by
  // one through OnNLMChange.
  virtual HRESULT OnNLMChanges(const std::vector<TykWinNLMChange>& changes);

 protected:
  ~TykWinNLMChangeListener() = default;
};

class TykWinNLMMonitor : private tyk::log::logging_base {
 public:
  TykWinNLMMonitor(std::shared_ptr<tyk::log::ILogger> logger, TykWinNLMChangeListener* listener);
  // Closes what is still open and releases the sinks.
  virtual ~TykWinNLMMonitor();
  TykWinNLMMonitor(const TykWinNLMMonitor&) = delete;
  TykWinNLMMonitor& operator=(const TykWinNLMMonitor&) = delete;

  // What the sinks call, on COM's threads: each logs and asks for a re-read.
  virtual HRESULT OnNetworkConnectionPropertyChanged(const GUID& connection_id, DWORD flags);
  virtual HRESULT OnNetworkConnectionConnectivityChanged(const GUID& connection_id, DWORD connectivity);
  virtual HRESULT OnNetworkConnectivityChanged(const GUID& network_id, DWORD connectivity);
  virtual HRESULT OnNetworkPropertyChanged(const GUID& network_id, DWORD flags);
  virtual HRESULT OnNetworkAdded(const GUID& network_id);
  virtual HRESULT OnNetworkDeleted(const GUID& network_id);

  // Binds the service notification function, makes the events, opens the service handles.
  HRESULT Initialize();
  HRESULT Uninitialize();
  // The list (may be null) becomes the last known state; the monitor thread starts.
  HRESULT StartMonitoring(const std::vector<TykWinNLMNetwork>* initial);
  // Stops the thread and waits for it, however long it takes.
  void StopMonitoring();
  // Asks the monitor thread to read the list again.
  HRESULT UpdateNetworks();

  // The monitor thread's reading, open for callers that drive it themselves: appends the
  // records of the difference between `fresh` and the last known state and updates that
  // state (merges, then deletions, then additions).
  HRESULT DetectNLMChanges(const std::vector<TykWinNLMNetwork>& fresh);
  HRESULT Merge(TykWinNLMNetwork& known, const TykWinNLMNetwork& fresh, std::vector<TykWinNLMChange>& changes);
  HRESULT MergeConnection(TykWinNLMConnection& known, const TykWinNLMConnection& fresh,
                          std::vector<TykWinNLMChange>& changes, const TykWinNLMNetwork& holder);
  // Hands the pending records to the listener and drops them.
  void DeliverChanges();

 private:
  // One of the two services, with the words its log lines use.
  struct watched_service {
    const wchar_t* name;
    const char* register_name;  // "RegisterNLAServiceChangeNotification"
    const char* notify_word;    // "NLAService"
    const char* handle_word;    // "m_NLASvcHandle"
    const char* callback_name;  // "OnNlaSvcStatusChanged"
    const char* status_word;    // "NlaSvcStatus"
    const char* start_failure;  // the StartService failure line
    bool running = false;
    bool renew = false;
    SC_HANDLE handle = nullptr;
    SERVICE_NOTIFYW buffer{};
  };
  using notify_function = DWORD(WINAPI*)(SC_HANDLE, DWORD, PSERVICE_NOTIFYW);

  static DWORD WINAPI ThreadProcedure(LPVOID parameter);
  HRESULT Run();
  HRESULT OpenServiceHandles();
  HRESULT RegisterServiceChangeNotification(watched_service& service);
  static VOID CALLBACK OnNlaSvcStatusChanged(PVOID parameter);
  static VOID CALLBACK OnNetProFMSvcStatusChanged(PVOID parameter);
  void OnServiceStatusChanged(watched_service& service);
  void ServiceStateChangeProcessing();
  void PostAPCOperations();
  // Registers the notification, retrying after an alertable sleep while it fails and
  // stop is not requested.
  HRESULT RegisterUntilDone(watched_service& service, DWORD retry_ms, const char* failure);
  HRESULT RegisterNLACallBacks();
  // RegisterNLACallBacks, with a retry after a second when it fails; a new advise asks
  // for one reading of the list (changes made while no sink listened raised no event).
  void RegisterSinks();
  HRESULT UnregisterNLACallBacks();
  HRESULT SignalNLAEvent();
  void ReadNetworks();
  bool debug() const;

  std::atomic<bool> stop_requested_{false};
  watched_service nla_{L"NlaSvc",
                       "RegisterNLAServiceChangeNotification",
                       "NLAService",
                       "m_NLASvcHandle",
                       "OnNlaSvcStatusChanged",
                       "NlaSvcStatus",
                       "TykWinNLMMonitor.OnNlaSvcStatusChanged.StartService.fail [err:0x%x]"};
  watched_service netprofm_{L"netprofm",
                            "RegisterNetProFMServiceChangeNotification",
                            "NetProFMService",
                            "m_NetProFMSvcHandle",
                            "OnNetProFMSvcStatusChanged",
                            "NetProFMSvcStatus",
                            "TykWinNLMMonitor.OnNetProFMSvcStatusChanged.StartService.fail [err:%d]"};
  bool sinks_to_unregister_ = false;
  bool sinks_to_register_ = false;
  // A failed sink registration waits for the next retry (every second while both run).
  bool sinks_retry_ = false;
  HANDLE thread_ = nullptr;
  HANDLE stop_event_ = nullptr;
  HANDLE nla_event_ = nullptr;
  HMODULE advapi_ = nullptr;
  SC_HANDLE manager_ = nullptr;
  TykWinNLMNetworkConnectionEvents* connection_events_ = nullptr;
  TykWinNLMNetworkEvents* network_events_ = nullptr;
  std::vector<TykWinNLMNetwork> last_known_;
  std::vector<TykWinNLMChange> pending_;
  notify_function notify_ = nullptr;
  TykWinNLMChangeListener* listener_;
};
