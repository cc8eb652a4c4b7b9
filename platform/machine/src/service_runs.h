// What the services table does for real services (service_control.cpp).
#pragma once
#include <string_view>
#include <vector>

#include "kq/machine/db.h"
#include "kq/machine/services.h"

namespace kq::machine::detail {

// A start put r in START_PENDING: a new run with its channel, the arguments and this
// process as its starter, inside the caller's transaction.
void begin_service_run(Connection& c, const ServiceRecord& r, const std::vector<std::wstring>& args);
// Fills r's reported fields from its run.
void read_service_run(Connection& c, ServiceRecord& r);
// A run whose process (or starter, before the launch) is gone is ended with
// ERROR_PROCESS_ABORTED; true when r changed that way. Its own transaction, or the
// caller's.
bool settle_service_run(Connection& c, ServiceRecord& r);
// After the start's commit: launches the real services among started, in order (what
// they depend on first). False when there was none; throws service_error when the
// named service cannot start.
bool launch_service_runs(const std::vector<ServiceRecord>& started, std::wstring_view named);

}  // namespace kq::machine::detail
