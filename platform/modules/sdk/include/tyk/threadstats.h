// Exports of the maker's thread-statistics library, tykthreadstats.dll.
#pragma once
#include <cstdint>

#include "tyk/sdk.h"

namespace tyk::threadstats {

// Counters of one thread at one moment.
struct Data {
  uint32_t thread_id;
  uint32_t reserved;
  uint64_t taken_at;          // interrupt time, 100-ns units
  uint64_t user_time;         // 100-ns units
  uint64_t kernel_time;       // 100-ns units
  uint64_t voluntary_switches;
  uint64_t involuntary_switches;
  uint8_t valid;              // 0: the thread is not one of this process's, or unreadable
};

}  // namespace tyk::threadstats

TYK_SDK_EXPORT tyk::threadstats::Data tyk_threadstats_begin_thread_statistics(uint32_t thread_id);
TYK_SDK_EXPORT tyk::threadstats::Data tyk_threadstats_end_thread_statistics(uint32_t thread_id);
