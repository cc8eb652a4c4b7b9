// A line to standard error that never waits: what cannot go at once is lost. For the
// crash path (standard error may be a pipe nobody drains, another thread blocked in a
// write to it) and the machine's own lines written beside it (notes set aside, the fault
// helper's messages).
#pragma once
#include <cstddef>

namespace kq::machine {

// Formats into a buffer on the stack (1 KiB, longer lines cut) and writes it at once, or
// drops it. Allocates nothing and takes no lock (no stdio stream): async-signal-safe.
void stderr_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for bytes already formatted.
void stderr_write_now(const char* data, size_t size);

}  // namespace kq::machine
