// The engine's wrapper of a host logger that belongs to another module: a logger record of
// the engine's layout whose entry points forward to the wrapped host logger on a channel the
// wrapper opened once for this executable's identity. Level questions go straight to the
// host (the wrapper's sink is the host's); a record written on channel 0 gets the wrapper's
// channel. The wrapper holds one reference of the host logger and closes its channel when
// the last reference to it goes.
#pragma once
#include "tyk/framework/nevo/bxlog.h"

namespace bxlog {

struct logger_adapter {
  logger head;     // version 0, release/write/open below, this executable's identity, the
                   // host's flags with variant 2 turned into 3; sink = the wrapped host
  DWORD channel;   // what the host's open gave this executable; never 0

  // A wrapper around `host` (a reference of its own), or an empty holder when the host
  // refuses the channel (open answers 0) or there is no host.
  static logger_holder create(logger_sink* host);

  static void release(logger* self);
  static LONG write(logger* self, record_body* record);
  static DWORD open(logger* self, DWORD channel, const module_identity* identity);
};

}  // namespace bxlog
