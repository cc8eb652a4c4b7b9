// The heap a fault is handled with. A thread that faults may hold the C library's heap
// lock (it faulted inside malloc) or the heap may be corrupt (what made it fault): while
// any thread handles a fault, the process's allocations come from a region set aside
// beforehand instead, and what it frees of the C library's heap stays where it is. The
// library defines malloc and its family ahead of the C library's (programs link it first,
// as they do for pthread_create) and hands everything else to the C library.
#pragma once

namespace kq::win32::crash_heap {

// Sets the region aside (address space only), once; before that the crash heap is empty
// and allocations keep going to the C library.
void prepare();

// A thread begins or ends handling a fault (nests; any thread).
void enter();
void leave();

}  // namespace kq::win32::crash_heap
