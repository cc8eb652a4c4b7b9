// The monitor's reading: the difference between a fresh list and the last known state,
// as ordered change records (merges in the order of the last known state, then deletions,
// then additions), updating that state as it goes.
#include <stringapiset.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "tyk/framework/nevo/nevo_values.h"
#include "tyk/framework/nevo/nlm_monitor.h"

namespace {

// Compares ordinally and ignores case, so "Home" and "HOME" are equal. A change of case alone
// raises no NameChange or DescChange and leaves the stored text as it was.
bool same_text(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// The default connection id GUID_NULL marks a network-level change. Connection-level changes pass
// the connection's own id.
void append(std::vector<TykWinNLMChange>& changes, DWORD type, const TykWinNLMNetwork& network,
            const GUID& connection_id = GUID_NULL) {
  TykWinNLMChange change{type, network, connection_id};
  changes.push_back(std::move(change));
}

}  // namespace

// Each known network that has fresh entries is merged in place. Known networks without fresh
// entries are reported NetDeleted and removed, and fresh networks with unknown ids are reported
// NetAdded and appended. All records go to pending_. Every fresh occurrence of a known id is
// merged into the same known entry.
HRESULT TykWinNLMMonitor::DetectNLMChanges(const std::vector<TykWinNLMNetwork>& fresh) {
  logger()->log(0, &tag(), "DetectNLMChanges [lastKnownState_size:%d, currentNetworks_size:%d]",
                static_cast<int>(last_known_.size()), static_cast<int>(fresh.size()));
  try {
    // Each known network meets its fresh occurrences in list order: the fresh list's
    // positions sorted by id (then position) find them without a pass per network.
    std::vector<size_t> by_id(fresh.size());
    for (size_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
    const tyk::nevo::guid_less less;
    // stable_sort keeps equal ids in list order. Example: fresh ids [B, A, B] give by_id [1, 0,
    // 2]. A known B then finds position 0 through lower_bound and merges fresh[0] and fresh[2], in
    // that order.
    std::stable_sort(by_id.begin(), by_id.end(),
                     [&](size_t a, size_t b) { return less(fresh[a].network_id, fresh[b].network_id); });
    std::vector<char> fresh_matched(fresh.size(), 0), known_matched(last_known_.size(), 0);
    for (size_t k = 0; k < last_known_.size(); ++k) {
      const GUID id = last_known_[k].network_id;
      auto first = std::lower_bound(by_id.begin(), by_id.end(), id,
                                    [&](size_t at, const GUID& g) { return less(fresh[at].network_id, g); });
      for (auto it = first; it != by_id.end() && fresh[*it].network_id == id; ++it) {
        known_matched[k] = 1;
        fresh_matched[*it] = 1;
        // A failed merge returns at once. Records already appended stay in pending_, and the
        // deletions and additions are not made.
        const HRESULT hr = Merge(last_known_[k], fresh[*it], pending_);
        if (FAILED(hr)) {
          logger()->log(5, &tag(), "TykWinNLMMonitor.DetectNLMChanges.Merge.fail [code:0x%x]", hr);
          return hr;
        }
      }
    }
    // Networks no longer listed, in order.
    size_t kept = 0;
    // Kept entries slide down over removed ones in a single pass and keep their order. The erase
    // below trims the tail.
    for (size_t k = 0; k < last_known_.size(); ++k) {
      if (known_matched[k]) {
        if (kept != k) last_known_[kept] = std::move(last_known_[k]);
        ++kept;
        continue;
      }
      TykWinNLMNetwork& gone = last_known_[k];
      // The deleted network is marked fully disconnected before its record is appended.
      gone.connectivity = 0;
      gone.is_connected = false;
      gone.is_connected_to_internet = false;
      if (debug())
        logger()->log_w(0, &tag(), L"TykWinNLMMonitor.DetectNLMChanges.NetDeleted.info [netId:%s, netName:%s]",
                        guid_to_upper_text(gone.network_id).c_str(), gone.name.c_str());
      // Appended while the slot still holds the network, before a later kept entry moves into it
      // or the erase removes it.
      append(pending_, NetDeleted, gone);
    }
    last_known_.erase(last_known_.begin() + static_cast<std::ptrdiff_t>(kept), last_known_.end());
    // Networks new to the monitor, in order.
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (fresh_matched[i]) continue;
      if (debug())
        logger()->log_w(0, &tag(), L"TykWinNLMMonitor.DetectNLMChanges.NetAdded.info [netId:%s, netName:%s]",
                        guid_to_upper_text(fresh[i].network_id).c_str(), fresh[i].name.c_str());
      append(pending_, NetAdded, fresh[i]);
      // New networks go after the kept ones, in fresh-list order, so the next call can match them
      // by id.
      last_known_.push_back(fresh[i]);
    }
    return S_OK;
  } catch (const std::exception&) {
    // Any std::exception is reported as E_OUTOFMEMORY, not only an allocation failure. last_known_
    // and pending_ may then be partly updated.
    return E_OUTOFMEMORY;
  }
}

// Fields are compared in a fixed order: name, description, domain type, class, category,
// connections, connectivity. Each difference updates known first and then appends a record built
// from known, so every record carries all updates made before it. Example: a new name and a new
// category give NameChange with the old category, then NetCategoryChange with both new values.
HRESULT TykWinNLMMonitor::Merge(TykWinNLMNetwork& known, const TykWinNLMNetwork& fresh,
                                std::vector<TykWinNLMChange>& changes) {
  try {
    // The id text is built only when debug() is on. Otherwise the log lines below print it empty.
    const std::wstring id = debug() ? guid_to_upper_text(known.network_id) : std::wstring();
    if (!same_text(known.name, fresh.name)) {
      logger()->log_w(0, &tag(), L"TykWinNLMMonitor.Merge.NameChange.info [netId:%s, from:%s, to:%s]", id.c_str(),
                      known.name.c_str(), fresh.name.c_str());
      known.name = fresh.name;
      append(changes, NameChange, known);
    }
    if (!same_text(known.description, fresh.description)) {
      logger()->log_w(0, &tag(), L"TykWinNLMMonitor.Merge.DescChange.info [netId:%s, from:%s, to:%s]", id.c_str(),
                      known.description.c_str(), fresh.description.c_str());
      known.description = fresh.description;
      append(changes, DescChange, known);
    }
    if (known.domain_type != fresh.domain_type) {
      logger()->log_w(0, &tag(), L"TykWinNLMMonitor.Merge.NetDomainTypeChange.info [netId:%s, from:%d, to:%d]",
                      id.c_str(), known.domain_type, fresh.domain_type);
      known.domain_type = fresh.domain_type;
      append(changes, NetDomainTypeChange, known);
    }
    if (known.network_class != fresh.network_class) {
      logger()->log_w(0, &tag(), L"TykWinNLMMonitor.Merge.NetClassChange.info [netId:%s, from:%d, to:%d]", id.c_str(),
                      known.network_class, fresh.network_class);
      known.network_class = fresh.network_class;
      append(changes, NetClassChange, known);
    }
    if (known.category != fresh.category) {
      logger()->log_w(0, &tag(), L"TykWinNLMMonitor.Merge.NetCategoryChange.info [netId:%s, from:%d, to:%d]",
                      id.c_str(), known.category, fresh.category);
      known.category = fresh.category;
      append(changes, NetCategoryChange, known);
    }

    // Connections are matched by connection_id over every pair, so a duplicate id in either list
    // is merged once per matching pair.
    std::vector<char> known_matched(known.connections.size(), 0), fresh_matched(fresh.connections.size(), 0);
    for (size_t k = 0; k < known.connections.size(); ++k)
      for (size_t f = 0; f < fresh.connections.size(); ++f) {
        if (known.connections[k].connection_id != fresh.connections[f].connection_id) continue;
        known_matched[k] = 1;
        fresh_matched[f] = 1;
        const HRESULT hr = MergeConnection(known.connections[k], fresh.connections[f], changes, known);
        if (FAILED(hr)) return hr;
      }
    // Lost connections: each record still lists the connection, disconnected.
    for (size_t k = 0; k < known.connections.size();) {
      if (known_matched[k]) {
        ++k;
        continue;
      }
      TykWinNLMConnection& lost = known.connections[k];
      // Copied because lost refers into the vector that is erased below.
      const GUID connection_id = lost.connection_id;
      // Pushed with a placeholder network, which is replaced once the connection has been marked
      // disconnected.
      changes.push_back(TykWinNLMChange{NetConnectivityDeleted, TykWinNLMNetwork(logger()), connection_id});
      logger()->log_w(0, &tag(), L"TykWinNLMMonitor.Merge.NetConnectivityDeleted.info [netId:%s, guid:%s]", id.c_str(),
                      debug() ? guid_to_upper_text(connection_id).c_str() : L"");
      lost.connectivity = 0;
      lost.is_connected = false;
      lost.is_connected_to_internet = false;
      changes.back().network = known;
      known.connections.erase(known.connections.begin() + static_cast<std::ptrdiff_t>(k));
      known_matched.erase(known_matched.begin() + static_cast<std::ptrdiff_t>(k));
    }
    // New connections are appended after the lost loop, so they do not disturb known_matched. The
    // network also takes the fresh connection times.
    for (size_t f = 0; f < fresh.connections.size(); ++f) {
      if (fresh_matched[f]) continue;
      const TykWinNLMConnection& added = fresh.connections[f];
      known.connections.push_back(added);
      known.time_connected_low = fresh.time_connected_low;
      known.time_connected_high = fresh.time_connected_high;
      append(changes, NetConnectivityAdded, known, added.connection_id);
      logger()->log_w(0, &tag(), L"TykWinNLMMonitor.Merge.NetConnectivityAdded.info [netId:%s, guid:%s]", id.c_str(),
                      debug() ? guid_to_upper_text(added.connection_id).c_str() : L"");
    }
    if (known.connectivity != fresh.connectivity) {
      logger()->log_w(0, &tag(), L"TykWinNLMMonitor.Merge.NetConnectivityChanged.info [netId:%s, from:%d, to:%d]",
                      id.c_str(), known.connectivity, fresh.connectivity);
      known.connectivity = fresh.connectivity;
      // adapter_id is taken from fresh only together with a connectivity change.
      known.adapter_id = fresh.adapter_id;
      append(changes, NetConnectivityChanged, known);
    }
    return S_OK;
  } catch (const std::exception&) {
    return E_OUTOFMEMORY;
  }
}

// known lies inside holder, so each record's copy of holder already shows the field just updated.
// Adapter, connectivity and domain type each add their own record, tagged with the connection id.
HRESULT TykWinNLMMonitor::MergeConnection(TykWinNLMConnection& known, const TykWinNLMConnection& fresh,
                                          std::vector<TykWinNLMChange>& changes, const TykWinNLMNetwork& holder) {
  try {
    if (known.adapter_id != fresh.adapter_id) {
      known.adapter_id = fresh.adapter_id;
      append(changes, ConnAdapterChange, holder, known.connection_id);
    }
    if (known.connectivity != fresh.connectivity) {
      known.connectivity = fresh.connectivity;
      append(changes, ConnConnectivityChange, holder, known.connection_id);
    }
    if (known.domain_type != fresh.domain_type) {
      known.domain_type = fresh.domain_type;
      append(changes, ConnDomainTypeChange, holder, known.connection_id);
    }
    return S_OK;
  } catch (const std::exception&) {
    return E_OUTOFMEMORY;
  }
}
