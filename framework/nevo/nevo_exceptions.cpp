/*
 * Defines the constructors of the network-environment exception types, each passing an error code,
 * a fixed message and the address of the code that constructed it to the shared base.
 * general_error is the only one that takes its code and message from the caller.
 */
#include "tyk/framework/nevo/nevo_exceptions.h"

#include <windows.h>

// Expanded inside each constructor, so it yields the address that constructor returns to, in the
// code that created the exception.
#define CALLER __builtin_return_address(0)

namespace tyk::exceptions::nevo {

network_is_offline::network_is_offline() : all(CALLER, 2250, "Not connected to internet") {}
network_doesnt_exist::network_doesnt_exist() : all(CALLER, ERROR_NOT_FOUND, "Network with requested ID doesn't exist") {}
no_geo_found::no_geo_found() : all(CALLER, 4306, "No geo found") {}
network_no_ips::network_no_ips() : all(CALLER, ERROR_INVALID_ADDRESS, "Network without source IPs") {}

}  // namespace tyk::exceptions::nevo

namespace tyk::exceptions::nevo::storage {

general_error::general_error(unsigned code, const char* message) : all(CALLER, code, message) {}
value_not_found::value_not_found() : all(CALLER, ERROR_FILE_NOT_FOUND, "Requested value doesn't exist.") {}
value_corrupted::value_corrupted() : all(CALLER, 1358, "Storage value has been corrupted.") {}
nevo_not_started::nevo_not_started()
    : all(CALLER, 1062, "Operation can't be completed, because nevo isn't running.") {}
// Same code as the network_doesnt_exist outside storage; only the message differs, by its trailing
// period.
network_doesnt_exist::network_doesnt_exist()
    : all(CALLER, ERROR_NOT_FOUND, "Network with requested ID doesn't exist.") {}
network_is_identifying::network_is_identifying()
    : all(CALLER, 775,
          "Operation with given network cannot be performed, because network profile record is temporary") {}
not_enough_informations::not_enough_informations()
    : all(CALLER, 232, "Operation can't be completed, because there is not enough informations about network.") {}

}  // namespace tyk::exceptions::nevo::storage
