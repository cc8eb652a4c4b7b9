/*
 * Wraps another logger in a channel that adds a descriptor pointing at its component id to each
 * record, sets record_flag_channel on it, and passes writes, opens, enabled checks and closes on
 * to the wrapped logger. self_of casts either the logger or the sink pointer straight to channel,
 * so both must sit at the channel's start; create makes the sink point back into the same object.
 * create takes a reference on the inner logger and channel_release gives it back. channel::of
 * recognises a channel by its release function.
 */
#include "tyk/framework/nevo/bxlog_channel.h"

namespace bxlog {

namespace {

constexpr DWORD kChannelFilter = 0x20;

channel* self_of(logger* l) { return reinterpret_cast<channel*>(l); }
channel* self_of(logger_sink* s) { return reinterpret_cast<channel*>(s); }

void channel_release(logger* l) {
  channel* self = self_of(l);
  logger_holder::adopt(self->wrapped);  // drops the channel's reference
  delete self;
}

LONG channel_write(logger* l, record_body* r) {
  channel* self = self_of(l);
  // The descriptor is added only while a layer slot is free before the argument slots; when they
  // are full the record is still flagged and forwarded without it.
  if (r->next_layer_slot < r->first_argument_slot)
    r->descriptors[r->next_layer_slot++] = {reinterpret_cast<ULONGLONG>(&self->component), sizeof(self->component), 0};
  r->flags |= record_flag_channel;
  return self->wrapped ? self->wrapped->write(self->wrapped, r) : 0;
}

DWORD channel_open(logger* l, DWORD number, const module_identity* identity) {
  logger* wrapped = self_of(l)->wrapped;
  return wrapped ? wrapped->open(wrapped, number, identity) : 0;
}

BYTE channel_is_enabled(logger_sink* s, BYTE level, DWORD filter, DWORD extra) {
  logger* wrapped = self_of(s)->wrapped;
  if (!wrapped || !wrapped->sink) return 0;
  // Enabled only when the wrapped sink agrees with the channel bit ORed into the filter and the
  // wrapped logger's variant is nonzero.
  return wrapped->sink->is_enabled(wrapped->sink, level, filter | kChannelFilter, extra) && variant(wrapped->flags) != 0;
}

void channel_close(logger_sink* s, DWORD number) {
  logger* wrapped = self_of(s)->wrapped;
  if (wrapped && wrapped->sink) wrapped->sink->close(wrapped->sink, number);
}

}  // namespace

logger_holder channel::create(const logger_holder& wrapped, const message_ids& component) {
  logger* inner = wrapped.get();
  const DWORD inner_flags = inner ? inner->flags : 0;
  // A null inner logger gives flags 0, variant 0 and so component id 0. The new flags keep the
  // inner's outer bytes (mask 0xFF0000FF), put the inner slot count plus one in bits 8–15 (a count
  // of 255 wraps to 0) and 2 in bits 16–23.
  const BYTE inner_variant = variant(inner_flags);
  // One more layer slot, variant 2.
  const DWORD flags = (inner_flags & 0xFF0000FFu) | static_cast<DWORD>(static_cast<BYTE>(layer_slots(inner_flags) + 1)) << 8 |
                      2u << 16;
  auto* made = new channel{
      {{0, 1, &channel_release, &channel_write, &channel_open, get_module_identity(), flags, nullptr},
       &channel_is_enabled,
       &channel_close},
      inner,
      inner_variant >= 1 && inner_variant <= 3 ? component.identity(inner_variant) : 0};
  // The sink points back into the same object, so the sink callbacks' cast to channel finds it.
  made->head.head.sink = &made->head;
  // Balanced by the adopt in channel_release, which drops this reference when the channel is
  // deleted.
  if (inner) InterlockedIncrement(&inner->reference_count);
  return logger_holder::adopt(&made->head.head);
}

const channel* channel::of(const logger_holder& holder) {
  logger* l = holder.get();
  // Only loggers made by create carry channel_release, so any other holder gives null.
  return l && l->release == &channel_release ? self_of(l) : nullptr;
}

}  // namespace bxlog
