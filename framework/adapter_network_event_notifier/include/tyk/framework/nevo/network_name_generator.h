// The names Windows gives a network it cannot name better (for an identified network a
// base text, alone or followed by a number; fixed texts while it is identified and for an
// unidentified network), in the system's language, read once from the network-profile
// service module's string resources (English when that fails): whether a network still
// carries the generated name of its class, and a better name its connections offer.
// No lock: the caller holds its own.
#pragma once
#include <winsock2.h>  // ahead of windows.h, as Winsock 2 wants (network_profile.h)
#include <windows.h>

#include <memory>
#include <string>

#include "log/log.h"
#include "tyk/framework/nevo/bxlog.h"
#include "tyk/framework/nevo/network_profile.h"

namespace tyk::nevo {

class network_name_generator : private tyk::log::logging_base {
 public:
  // Never throws for a missing module or resource.
  network_name_generator(std::shared_ptr<tyk::log::ILogger> logger, bxlog::logger_holder channel);

  // The friendly name is the generated name of the profile's class: the template, then
  // nothing but spaces and digits (spaces first).
  bool has_basic_name(const network_profile& profile) const;
  // From the connections in order: the first DNS suffix, else the first SSID, else the
  // first friendly name; the network's own name without connections.
  std::wstring get_suggested_name(const network_profile& profile) const;

  const std::wstring& identifying_name() const { return identifying_name_; }
  const std::wstring& identified_name() const { return identified_name_; }
  const std::wstring& unidentified_name() const { return unidentified_name_; }

 private:
  bxlog::logger_holder channel_;
  std::wstring identifying_name_;
  std::wstring identified_name_;
  std::wstring unidentified_name_;
};

}  // namespace tyk::nevo
