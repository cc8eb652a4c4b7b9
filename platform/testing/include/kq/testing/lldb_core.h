// A minidump as an independent reader shows it: LLDB, the debugger Debian packages
// (`lldb --core`), not the project's own parser.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kq::testing {

struct LldbCore {
  struct Thread {
    uint64_t tid = 0;
    uint64_t pc = 0;
    bool stopped = false;  // the thread with the stop reason (the exception's)
  };
  struct Module {
    uint64_t base = 0;
    std::string name;  // as the dump names it
  };
  struct Frame {
    uint64_t pc = 0;
    std::string module;  // its file name
  };
  bool opened = false;
  std::vector<Thread> threads;
  std::vector<Module> modules;  // in the dump's order
  std::string stop_reason;
  std::vector<Frame> stack;  // the stopped thread's, innermost first
  // The innermost frame as LLDB looks its address up: the module's file name and the
  // offset into it.
  std::string top_module;
  uint64_t top_offset = 0;
  std::string output;  // everything lldb printed, for failure messages
};

// Opens a dump (host path) with "lldb --batch --core" and reads its thread list, image
// list and the stopped thread's backtrace. A missing lldb fails the calling test with a
// message naming the package.
LldbCore open_with_lldb(const std::string& dump);

// [start, end) of a function of an ELF file of the host, by its symbol name (nm), as an
// offset from the file's load address; empty when it has no such symbol. A function's
// part the compiler moved out of line ("name.cold") counts as the function.
std::vector<std::pair<uint64_t, uint64_t>> symbol_ranges(const std::string& elf, const std::string& name);

}  // namespace kq::testing
