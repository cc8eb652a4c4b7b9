// What a minidump reads of a process, this one or another of the host: its memory map,
// its modules under their Windows names, its memory where the host lets the reader in.
#pragma once
#include <windows.h>
#include <dbghelp.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kq::win32::dump {

// One line of the process's memory map.
struct Region {
  uint64_t start = 0;
  uint64_t end = 0;
  bool read = false, write = false, execute = false, shared = false;
  uint64_t offset = 0;
  uint64_t inode = 0;
  std::string path;  // host file, "[stack]" and the like, or empty
};
std::vector<Region> regions(pid_t pid);
// The region holding `address`, or null.
const Region* region_at(const std::vector<Region>& map, uint64_t address);

struct Module {
  uint64_t base = 0;
  uint64_t size = 0;
  std::wstring name;  // Windows path
};
// The executable first (its Windows image path), then the libraries.
std::vector<Module> modules(pid_t pid, const std::vector<Region>& map);

// Reads what it can from `address` on; the bytes read (0 when the host refuses).
size_t read(pid_t pid, uint64_t address, void* buffer, size_t size);

// The pages of a region the process has touched (present or swapped), as runs of
// [start, end); the whole region when the host does not say.
std::vector<std::pair<uint64_t, uint64_t>> touched(pid_t pid, const Region& region);

// A minidump of process `pid` into the descriptor, asked for by that process from inside
// a fault handler: the exception pointers (`pointers`, with the thread `tid`), the
// caller's own registers (a CONTEXT at `caller_context`) and its user streams (a
// MINIDUMP_USER_STREAM_INFORMATION at `streams`) are addresses in that process, 0 when
// absent. 0, or the Win32 error (dbghelp.cpp).
DWORD write_for(pid_t pid, int fd, MINIDUMP_TYPE type, DWORD tid, uint64_t pointers, uint64_t caller_context,
                uint64_t streams);

}  // namespace kq::win32::dump
