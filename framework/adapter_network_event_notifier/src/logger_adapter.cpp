/*
 * Wraps a logger_sink in a logger whose function table forwards to that host. create opens a
 * channel on the host, takes a reference to it and hands the adapter out in a logger_holder. write
 * fills that channel into records that have none, and open falls back to it. release closes the
 * channel, drops the host reference and frees the adapter.
 */
#include "tyk/framework/nevo/logger_adapter.h"

#include <cstdlib>

namespace bxlog {

namespace {

logger_adapter* self_of(logger* l) { return reinterpret_cast<logger_adapter*>(l); }
logger* host_of(logger_adapter* a) { return &a->head.sink->head; }

}  // namespace

logger_holder logger_adapter::create(logger_sink* host) {
  if (!host) return {};
  auto* made = static_cast<logger_adapter*>(std::malloc(sizeof(logger_adapter)));
  if (!made) return {};
  DWORD flags = host->head.flags;
  // A host flags value whose variant is 2 is passed on with bits 16 to 23 set to 3; any other
  // value is copied as it is.
  if (variant(flags) == 2) flags = (flags & 0xFF00FFFFu) | 3u << 16;
  made->head = {0, 1, &logger_adapter::release, &logger_adapter::write, &logger_adapter::open, get_module_identity(),
                flags, host};
  made->channel = host->head.open(&host->head, 0, get_module_identity());
  // A channel of 0 counts as a failed open, so the adapter is freed and an empty holder is
  // returned.
  if (made->channel == 0) {
    std::free(made);
    return {};
  }
  // Taken only once the adapter is complete, and given back by release through adopt.
  InterlockedIncrement(&host->head.reference_count);
  return logger_holder::adopt(&made->head);
}

void logger_adapter::release(logger* self) {
  logger_adapter* a = self_of(self);
  logger_sink* host = a->head.sink;
  host->close(host, a->channel);
  logger_holder::adopt(host_of(a));  // drops the adapter's reference of the host
  std::free(a);
}

LONG logger_adapter::write(logger* self, record_body* record) {
  logger_adapter* a = self_of(self);
  if (record->channel == 0) record->channel = a->channel;
  logger* host = host_of(a);
  return host->write(host, record);
}

DWORD logger_adapter::open(logger* self, DWORD channel, const module_identity* identity) {
  logger_adapter* a = self_of(self);
  logger* host = host_of(a);
  return host->open(host, channel ? channel : a->channel, identity);
}

}  // namespace bxlog
