// The machine's WLAN interfaces as the WLAN API lists them.
#pragma once

namespace kq_service_testing {

// Their number; -1 when the API cannot be asked.
int wlan_interfaces();

}  // namespace kq_service_testing
