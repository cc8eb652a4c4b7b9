// The engine's exceptions and those of its store, each with its fixed code (a Windows
// system error code, which error replies carry) and message.
#pragma once
#include "exceptions/exceptions.h"

namespace tyk::exceptions::nevo {

class all : public tyk::exceptions::error {
 protected:
  all(const void* return_address, unsigned code, const char* message) : error(return_address, code, message) {}
};

// 2250 "Not connected to internet"
class network_is_offline : public all {
 public:
  TYK_CAPTURE_CALLER network_is_offline();
};

// 1168 "Network with requested ID doesn't exist"
class network_doesnt_exist : public all {
 public:
  TYK_CAPTURE_CALLER network_doesnt_exist();
};

// 4306 "No geo found"
class no_geo_found : public all {
 public:
  TYK_CAPTURE_CALLER no_geo_found();
};

// 487 "Network without source IPs"
class network_no_ips : public all {
 public:
  TYK_CAPTURE_CALLER network_no_ips();
};

}  // namespace tyk::exceptions::nevo

namespace tyk::exceptions::nevo::storage {

class all : public tyk::exceptions::error {
 protected:
  all(const void* return_address, unsigned code, const char* message) : error(return_address, code, message) {}
};

// A registry failure: the system error code and "Failed to write value to registry" or
// "Failed to read value from registry".
class general_error : public all {
 public:
  TYK_CAPTURE_CALLER general_error(unsigned code, const char* message);
};

// 2 "Requested value doesn't exist."
class value_not_found : public all {
 public:
  TYK_CAPTURE_CALLER value_not_found();
};

// 1358 "Storage value has been corrupted."
class value_corrupted : public all {
 public:
  TYK_CAPTURE_CALLER value_corrupted();
};

// 1062 "Operation can't be completed, because nevo isn't running."
class nevo_not_started : public all {
 public:
  TYK_CAPTURE_CALLER nevo_not_started();
};

// 1168 "Network with requested ID doesn't exist."
class network_doesnt_exist : public all {
 public:
  TYK_CAPTURE_CALLER network_doesnt_exist();
};

// 775 "Operation with given network cannot be performed, because network profile record is
// temporary"
class network_is_identifying : public all {
 public:
  TYK_CAPTURE_CALLER network_is_identifying();
};

// 232 "Operation can't be completed, because there is not enough informations about network."
class not_enough_informations : public all {
 public:
  TYK_CAPTURE_CALLER not_enough_informations();
};

}  // namespace tyk::exceptions::nevo::storage
