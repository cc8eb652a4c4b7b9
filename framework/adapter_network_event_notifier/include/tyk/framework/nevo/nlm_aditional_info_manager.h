// The gateway hardware address Windows remembers for every network its Network List
// Manager identified, read from the network signatures in the registry (64-bit view;
// "Managed" first, then "Unmanaged", whose entries win). The notifier refreshes the table
// at start and when an identified network is added or deleted, and looks networks up in
// it when it builds their profiles.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (ip_addr.h)
#include <windows.h>

#include <map>
#include <memory>
#include <mutex>

#include "log/log.h"
#include "tyk/framework/nevo/bxlog.h"
#include "tyk/framework/nevo/ip_addr.h"
#include "tyk/framework/nevo/nevo_values.h"

namespace tyk::nevo {

class nlm_aditional_info_manager : private tyk::log::logging_base {
 public:
  using gateway_macs = std::map<GUID, ip::macaddr_lite, guid_less>;

  nlm_aditional_info_manager(std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel);

  // Reads the signatures anew and swaps the table in.
  void refresh();
  // A table read from the registry now; the stored one is not touched.
  gateway_macs get_default_gateways_macs() const;
  // The stored MAC of a network, or the empty address.
  ip::macaddr_lite find(const GUID& network_id);

 private:
  bxlog::logger_holder channel_;
  std::recursive_mutex table_lock_;
  gateway_macs table_;
};

}  // namespace tyk::nevo
