// The engine's logging rule. Each log point has a classic level (the log facade) and a
// channel level (the engine log channel); a part writes its classic line only when no
// host logger stands behind it, and its record whenever the channel answers the level
// enabled. A channel object around no logger counts as no channel, so a part of a host
// that hands the engine no logger still writes its lines to the classic log.
//
//   static tyk::nevo::log_point point{5, 3, "storage_manager.delete_network [network_id:'%s']"};
//   tyk::nevo::engine_log(point, tyk::nevo::log_rule::channel_object, *this, channel_, id_text);
//
// Arguments are narrow texts (const char*, std::string) and 32-bit numbers; the classic
// line formats them with the point's printf format.
#pragma once
#include <string>
#include <type_traits>

#include "log/log.h"
#include "tyk/framework/nevo/bxlog.h"

namespace tyk::nevo {

// One log point, kept in static storage (its message identities are its own bytes).
struct log_point {
  constexpr log_point(int classic, BYTE channel, const char* text)
      : classic_level(classic), channel_level(channel), format(text), ids{} {}

  int classic_level;   // log facade level; -1: no classic line
  BYTE channel_level;  // engine log channel level; 0: no record
  const char* format;
  bxlog::message_ids ids;
};

enum class log_rule {
  // The part holds a channel object: the classic line is written unless the holder holds
  // a channel object around a host logger.
  channel_object,
  // The part holds only the host's logger: the classic line is written unless it holds one
  // (a channel object around none counts as none).
  logger_holder,
  // The classic line is written in every case.
  always,
};

bool writes_classic(log_rule rule, const bxlog::logger_holder& channel);

namespace detail {

inline const char* classic_argument(const std::string& text) { return text.c_str(); }
inline const char* classic_argument(const char* text) { return text; }
template <class N, class = std::enable_if_t<std::is_integral_v<N> || std::is_enum_v<N>>>
N classic_argument(N number) {
  return number;
}

}  // namespace detail

template <class... A>
void engine_log(log_point& point, log_rule rule, const tyk::log::logging_base& classic,
                const bxlog::logger_holder& channel, const A&... arguments) {
  if (point.classic_level >= 0 && writes_classic(rule, channel))
    classic.logger()->log(point.classic_level, &classic.tag(), point.format, detail::classic_argument(arguments)...);
  if (point.channel_level == 0) return;
  const BYTE v = bxlog::enabled_variant(channel, point.channel_level, 0, 0);
  if (v >= 1 && v <= 3) bxlog::write(channel, point.ids.identity(v), point.channel_level, arguments...);
}

}  // namespace tyk::nevo
