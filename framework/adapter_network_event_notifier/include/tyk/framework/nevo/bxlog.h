// The engine log channel: structured binary records handed to a logger that the engine's
// host supplies. A record names its message by an identity (the address of a byte kept
// for that log point and logger variant), not by a format text, and carries up to 32
// binary arguments, each a descriptor over the caller's data or the record's own store.
// The engine only asks whether a level is enabled and hands records over; the host decides
// what to keep. Without a logger every operation does nothing.
//
// The logger and sink records are shared with the host: plain structures whose entry
// points take the record first. Records are built on the caller's stack and handed over
// synchronously; the logger copies what it keeps. Any thread.
#pragma once
#include <windows.h>

#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tyk::exceptions {
class error;
}

namespace bxlog {

struct logger;
struct logger_sink;
struct record_body;
struct module_identity;

typedef void (*release_entry)(logger* self);
typedef LONG (*write_entry)(logger* self, record_body* record);
// Opens a channel for a module's identity; 0 = refused.
typedef DWORD (*open_entry)(logger* self, DWORD channel, const module_identity* identity);
// Non-zero = enabled.
typedef BYTE (*is_enabled_entry)(logger_sink* self, BYTE level, DWORD filter, DWORD extra);
typedef void (*close_entry)(logger_sink* self, DWORD channel);

struct logger {
  DWORD version;                  // 0
  LONG volatile reference_count;  // holders change it with interlocked steps
  release_entry release;          // called when the count falls from 1 to 0
  write_entry write;
  open_entry open;
  const module_identity* identity;  // of the module the logger belongs to
  // Byte 0: descriptor slots the final logger keeps at the front of each record; byte 1:
  // further slots for layers between the engine and the final logger; byte 2: variant
  // (1, 2 or 3; 0 writes nothing); byte 3 bit 0: records want a time stamp.
  DWORD flags;
  logger_sink* sink;  // answers the level question (the logger itself when simple)
};

// A logger that answers for itself.
struct logger_sink {
  logger head;
  is_enabled_entry is_enabled;
  close_entry close;
};

inline BYTE front_slots(DWORD flags) { return static_cast<BYTE>(flags); }
inline BYTE layer_slots(DWORD flags) { return static_cast<BYTE>(flags >> 8); }
inline BYTE variant(DWORD flags) { return static_cast<BYTE>(flags >> 16); }
inline bool wants_time_stamp(DWORD flags) { return (flags >> 24) & 1; }

// What an engine part keeps of the logger it was given: one counted reference, or none.
class logger_holder {
 public:
  logger_holder() = default;
  // Takes a reference of its own on `target` (none for null).
  explicit logger_holder(logger* target);
  logger_holder(const logger_holder& other) : logger_holder(other.target_) {}
  logger_holder(logger_holder&& other) noexcept : target_(other.target_) { other.target_ = nullptr; }
  logger_holder& operator=(logger_holder other) noexcept {
    std::swap(target_, other.target_);
    return *this;
  }
  ~logger_holder();
  // Takes over one reference the caller owns.
  static logger_holder adopt(logger* target);

  logger* get() const { return target_; }
  explicit operator bool() const { return target_ != nullptr; }

 private:
  logger* target_ = nullptr;
};

// The running executable's identity, sent with channels so that a reader can turn
// message identities back into text.
struct module_identity {
  BYTE state;          // 1 found; 255: the executable has no usable debug record
  BYTE identity_size;  // 20: the GUID and the age
  WORD path_length;    // of the program-database path
  ULONG_PTR image_base;
  const BYTE* guid_and_age;  // the CodeView record's 16-byte GUID, then its 32-bit age
  const char* path;          // the CodeView record's path (path_length bytes)
};
// Built from the executable's own debug directory on first use.
const module_identity* get_module_identity();

// The current time for records, in FILETIME units: the system's precise clock, or where
// Windows lacks it, the performance counter from the system time read at the first call.
ULONGLONG precise_system_time();

// One log point's message identities: a distinct byte of writable data for each variant.
// Keep one in static storage per log point (never const, so that it lies in writable data).
struct message_ids {
  char variant[3];
  ULONG_PTR identity(BYTE v) const { return reinterpret_cast<ULONG_PTR>(&variant[v - 1]); }
};

struct descriptor {
  ULONGLONG address;
  DWORD size;
  DWORD reserved;  // 0
};

inline constexpr BYTE max_descriptors = 32;
inline constexpr ULONGLONG record_flag_channel = 0x20;

// The part of a record handed to the logger.
struct record_body {
  ULONGLONG time_stamp;  // FILETIME; set only when the logger's flags ask for it
  BYTE front_slots;
  BYTE next_layer_slot;      // each layer that fills a front slot advances it
  BYTE first_argument_slot;
  BYTE next_argument_slot;   // each argument advances it
  BYTE level;                // 2 error, 3 warning, 4 information, 5 verbose, 6 request entry and exit
  ULONG_PTR message_identity;
  ULONGLONG flags;           // record_flag_channel set by a channel object
  DWORD channel;             // 0, or stamped by a layer that opened one
  descriptor descriptors[max_descriptors];
  BYTE inline_count;
  ULONG_PTR inline_store[max_descriptors];  // copies of small arguments
};

class record {
 public:
  // Starts a record for the holder's logger with that logger's flags (0 without one).
  record(const logger_holder& holder, ULONG_PTR message_identity, BYTE level, DWORD flags);
  record(const record&) = delete;
  record& operator=(const record&) = delete;

  // An argument that does not fit in the descriptors left is dropped whole.
  void add_u32(DWORD value);
  void add_pointer(const void* value);
  // The 32-bit length, then the characters (no terminating zero).
  void add_string(const char* text, DWORD length);
  void add_bytes(const void* data, DWORD size);
  // Hands the record to the logger's write entry; nothing without a logger.
  void write();

 private:
  bool room_for(int descriptors) const { return body_.next_argument_slot + descriptors <= max_descriptors; }
  void add_descriptor(const void* data, DWORD size);
  void add_inline(ULONG_PTR value, DWORD size);

  const logger_holder* holder_;
  record_body body_;
};

// 0 when the holder holds no logger or the logger's sink answers not enabled; else the
// logger's variant. Callers pass filter 0 and extra 0.
BYTE enabled_variant(const logger_holder& holder, BYTE level, DWORD filter, DWORD extra);

namespace detail {

inline void add_argument(record& r, std::string_view text) {
  r.add_string(text.data(), static_cast<DWORD>(text.size()));
}
inline void add_argument(record& r, const char* text) { add_argument(r, std::string_view(text ? text : "")); }
inline void add_argument(record& r, const std::string& text) { add_argument(r, std::string_view(text)); }
template <class N, class = std::enable_if_t<std::is_integral_v<N> || std::is_enum_v<N>>>
void add_argument(record& r, N number) {
  r.add_u32(static_cast<DWORD>(number));
}

}  // namespace detail

// Writes one record: texts as their length and characters, numbers (integers and
// enumerations) as 32-bit values.
template <class... A>
void write(const logger_holder& holder, ULONG_PTR message_identity, BYTE level, const A&... arguments) {
  logger* target = holder.get();
  record r(holder, message_identity, level, target ? target->flags : 0);
  (detail::add_argument(r, arguments), ...);
  r.write();
}
// One binary argument: the bytes of the framework exception object.
void write_with_object(const logger_holder& holder, ULONG_PTR message_identity, BYTE level,
                       const tyk::exceptions::error& object);
// A zero-terminated text: the value of its address, then its characters with the zero.
void write_with_c_string(const logger_holder& holder, ULONG_PTR message_identity, BYTE level, const char* text);

}  // namespace bxlog
