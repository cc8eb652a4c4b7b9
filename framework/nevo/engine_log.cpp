/*
 * Tells whether an engine log point also goes to the classic log: always, or when the channel
 * wraps nothing. Under channel_object any non-channel holder also counts, under logger_holder only
 * an empty one.
 */
#include "tyk/framework/nevo/engine_log.h"

#include "tyk/framework/nevo/bxlog_channel.h"

namespace tyk::nevo {

bool writes_classic(log_rule rule, const bxlog::logger_holder& channel) {
  const bxlog::channel* own = bxlog::channel::of(channel);
  switch (rule) {
    case log_rule::channel_object:
      return !own || !own->wrapped;
    case log_rule::logger_holder:
      return !channel || (own && !own->wrapped);
    case log_rule::always:
      break;
  }
  return true;
}

}  // namespace tyk::nevo
