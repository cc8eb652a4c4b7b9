// A channel object: the logger record an engine part builds around the logger it was given,
// so that a reader can tell the part's records apart. Each record it passes on gets the
// part's component identity in one layer slot and the record flag 0x20. Around no logger
// it still exists and answers every level as disabled.
#pragma once
#include "tyk/framework/nevo/bxlog.h"

namespace bxlog {

struct channel {
  logger_sink head;    // flags: the wrapped logger's with one more layer slot and variant 2
  logger* wrapped;     // counted reference; null around no logger
  ULONG_PTR component;  // the component's identity for the wrapped logger's variant; 0 without

  // A new channel around the holder's logger (or none); the holder returned owns it.
  // `component` holds the component's identities, one per variant, in static storage.
  static logger_holder create(const logger_holder& wrapped, const message_ids& component);
  // The channel object a holder holds, or null when it holds another logger or none.
  static const channel* of(const logger_holder& holder);
};

}  // namespace bxlog
