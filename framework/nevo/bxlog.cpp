/*
 * Builds log records and hands them to a reference-counted logger. logger_holder holds one
 * reference and calls the logger's own release when the count reaches 0; a record fills a fixed
 * body of descriptors pointing at argument bytes, and write passes that body to the logger.
 */
#include "tyk/framework/nevo/bxlog.h"

#include "exceptions/exceptions.h"

namespace bxlog {

logger_holder::logger_holder(logger* target) : target_(target) {
  if (target_) InterlockedIncrement(&target_->reference_count);
}

logger_holder::~logger_holder() {
  if (target_ && InterlockedDecrement(&target_->reference_count) == 0) target_->release(target_);
}

// Takes over a reference the caller already holds: it does not increment, so the destructor
// balances that earlier reference.
logger_holder logger_holder::adopt(logger* target) {
  logger_holder holder;
  holder.target_ = target;
  return holder;
}

// Slots run front, then layer, then arguments: front 2 and layer 3 start arguments at 5, clamped
// to max_descriptors. The holder is kept by pointer and must outlive the record.
record::record(const logger_holder& holder, ULONG_PTR message_identity, BYTE level, DWORD flags) : holder_(&holder) {
  const BYTE front = front_slots(flags);
  const unsigned first = front + layer_slots(flags);
  body_.time_stamp = wants_time_stamp(flags) ? precise_system_time() : 0;
  body_.front_slots = front;
  body_.next_layer_slot = front;
  body_.first_argument_slot = static_cast<BYTE>(first < max_descriptors ? first : max_descriptors);
  body_.next_argument_slot = body_.first_argument_slot;
  body_.level = level;
  body_.message_identity = message_identity;
  body_.flags = 0;
  body_.channel = 0;
  body_.inline_count = 0;
}

void record::add_descriptor(const void* data, DWORD size) {
  body_.descriptors[body_.next_argument_slot++] = {reinterpret_cast<ULONGLONG>(data), size, 0};
}

// The descriptor points into inline_store inside the body, so the value outlives the caller's
// variable.
void record::add_inline(ULONG_PTR value, DWORD size) {
  ULONG_PTR& slot = body_.inline_store[body_.inline_count++];
  slot = value;
  add_descriptor(&slot, size);
}

void record::add_u32(DWORD value) {
  if (room_for(1)) add_inline(value, sizeof(DWORD));
}

void record::add_pointer(const void* value) {
  if (room_for(1)) add_inline(reinterpret_cast<ULONG_PTR>(value), sizeof(value));
}

// Adds neither part when only one slot is free, so length and text are never split.
void record::add_string(const char* text, DWORD length) {
  if (!room_for(2)) return;
  add_inline(length, sizeof(DWORD));
  add_descriptor(text, length);
}

void record::add_bytes(const void* data, DWORD size) {
  if (room_for(1)) add_descriptor(data, size);
}

void record::write() {
  if (logger* target = holder_->get()) target->write(target, &body_);
}

BYTE enabled_variant(const logger_holder& holder, BYTE level, DWORD filter, DWORD extra) {
  logger* target = holder.get();
  if (!target || !target->sink || !target->sink->is_enabled(target->sink, level, filter, extra)) return 0;
  return variant(target->flags);
}

void write_with_object(const logger_holder& holder, ULONG_PTR message_identity, BYTE level,
                       const tyk::exceptions::error& object) {
  logger* target = holder.get();
  record r(holder, message_identity, level, target ? target->flags : 0);
  r.add_bytes(&object, sizeof(object));
  r.write();
}

// The text bytes, terminator included, are added only for a non-null text.
void write_with_c_string(const logger_holder& holder, ULONG_PTR message_identity, BYTE level, const char* text) {
  logger* target = holder.get();
  record r(holder, message_identity, level, target ? target->flags : 0);
  r.add_pointer(text);
  if (text) r.add_bytes(text, static_cast<DWORD>(std::strlen(text) + 1));
  r.write();
}

}  // namespace bxlog
