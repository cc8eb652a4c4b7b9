// Snapshots of the Network List Manager's networks. The engine never keeps a live COM
// pointer to a network: each network is read into a TykWinNLMNetwork value (copied,
// compared, kept in lists, handed to handlers), and every read or change opens a fresh
// manager instance. These classes return HRESULTs and never throw for a manager failure
// (only a name that cannot become a BSTR throws, E_OUTOFMEMORY).
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (nevo_values.h)
#include <windows.h>
#include <objbase.h>
#include <netlistmgr.h>
#include <cguid.h>

#include <memory>
#include <string>
#include <vector>

#include "log/log.h"

// One connection of a network, as INetworkConnection reports it.
struct TykWinNLMConnection {
  GUID adapter_id{};
  GUID connection_id{};
  DWORD connectivity = 0;  // NLM_CONNECTIVITY
  DWORD domain_type = 0;   // NLM_DOMAIN_TYPE
  GUID network_id{};
  bool is_connected = false;
  bool is_connected_to_internet = false;
};

class TykWinNLMNetwork : private tyk::log::logging_base {
 public:
  // Without a logger: the process logger.
  explicit TykWinNLMNetwork(std::shared_ptr<tyk::log::ILogger> logger = nullptr);

  // Reads the network (reset first). Fields read before a failure keep their values up
  // to the connections; a failure from the connections on leaves the snapshot reset.
  HRESULT InitFromInterface(INetwork* network);
  // Change the network in the manager (a fresh instance), then the snapshot. A category
  // of 255 (undefined) or a snapshot without an id: RPC_E_INVALID_PARAMETER, the manager
  // not opened.
  HRESULT SetNetworkCategory(DWORD category);
  HRESULT SetNetName(const wchar_t* name);
  // Appends the text form (the notifier's log): "Network:" and one "   Key: value" line
  // per field.
  void ToText(std::wstring& out) const;
  // The state after construction: no id, empty texts, class 1, category 255.
  void Reset();
  bool empty() const { return network_id == GUID_NULL; }

  GUID network_id{};
  std::wstring name;
  std::wstring description;
  DWORD domain_type = 0;   // NLM_DOMAIN_TYPE
  DWORD network_class = 1;  // "NA_NetworkClass": 1 identifying, 2 identified, 3 unidentified
  DWORD connectivity = 0;  // NLM_CONNECTIVITY
  DWORD category = 255;    // NLM_NETWORK_CATEGORY; 255 undefined
  DWORD time_created_low = 0, time_created_high = 0;
  DWORD time_connected_low = 0, time_connected_high = 0;
  // The adapter of the first connection with the network's connectivity, else of the
  // first connection; GUID_NULL without connections.
  GUID adapter_id{};
  std::vector<TykWinNLMConnection> connections;  // in the manager's order
  bool is_connected = false;
  bool is_connected_to_internet = false;

  using tyk::log::logging_base::logger;
};

// Lists and reads networks, each call through a fresh manager instance.
class TykWinNLMManager : private tyk::log::logging_base {
 public:
  explicit TykWinNLMManager(std::shared_ptr<tyk::log::ILogger> logger = nullptr);
  // All networks, or the connected ones; `out` is emptied first and keeps the networks
  // read before a failure. S_OK or S_FALSE on success.
  HRESULT ListNetworks(std::vector<TykWinNLMNetwork>& out, bool connected_only);
  // E_UNEXPECTED for an id the manager does not know; `out` is untouched on failure.
  HRESULT GetNetwork(TykWinNLMNetwork& out, const GUID& network_id);
};

// Enters the multi-threaded apartment (RPC_E_CHANGED_MODE on a single-threaded thread
// goes on) and creates the manager. `co_init` is the apartment's result: the caller
// releases the manager and calls CoUninitialize only when it is not negative.
HRESULT OpenNLM(INetworkListManager** manager, HRESULT* co_init);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
std::wstring guid_to_upper_text(const GUID& guid);
