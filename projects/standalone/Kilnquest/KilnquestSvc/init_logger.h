// The service's log file: <DataFolder>\log\KilnquestSvc.log, the data folder read from
// the product's registry key.
#pragma once

#include "tyk/log/area_tag.h"

// The area tag of the service handler and the program entry: the service name, cut to
// the 11 characters a tag holds.
extern const tyk::log::area_tag g_service_tag;

// Makes the file the log file of the process and logs "Logger initialized." there. Without
// a readable, non-empty "DataFolder" nothing happens.
void InitLogger();
