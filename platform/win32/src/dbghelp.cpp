// The minidump writer: the standard container, complete enough for a minidump reader to
// open it. System information (the machine's Windows version and processor), the
// process's id and times, every thread with its registers and stack, the modules under
// their Windows names (the executable first), the exception with its context, full memory
// and the memory map when the type asks for them, and the caller's streams. The process
// is this one or another of the machine: another is read from the host (/proc and
// process_vm_readv) as far as the host lets this process in.
// The image's "dbghelp.fail_types" lists type masks: a write whose type holds every bit
// of one of them fails with ERROR_PARTIAL_COPY and writes nothing (mask 0 fails all).
#include <cpuid.h>
#include <dbghelp.h>
#include <fileapi.h>
#include <processthreadsapi.h>
#include <sysinfoapi.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "dump_sources.h"
#include "fault_path.h"
#include "image_facts.h"
#include "internal.h"
#include "kq/machine/text.h"
#include "thread_context.h"

namespace {

using kq::win32::dump::Region;

// Each thread's stack from its stack pointer up, at most this much.
constexpr uint64_t kStackLimit = 1 << 20;
// Below the stack pointer: the leaf function's red zone.
constexpr uint64_t kRedZone = 128;
// A stack pointer in its stack's guard page: its stack is the next region, this near.
constexpr uint64_t kGuardReach = 64 * 1024;
// MiniDumpWithFullMemory holds the touched pages of the readable regions, in address
// order, up to this much.
constexpr uint64_t kFullMemoryLimit = 256ull << 20;

constexpr USHORT kArchitectureAmd64 = 9;

struct Directory {
  ULONG type;
  ULONG size;
  ULONG rva;
};

// Where the dump's bytes go, in order; false when they could not be written.
using Sink = std::function<bool(const char*, size_t)>;

// Memory copied after everything else, in order.
struct Block {
  uint64_t address;
  uint64_t size;
};

bool refused(MINIDUMP_TYPE type) {
  const Json::Value facts = kq::win32::image_facts("dbghelp");
  for (const auto& mask : facts["fail_types"]) {
    const ULONG bits = mask.asUInt();
    if ((static_cast<ULONG>(type) & bits) == bits) return true;
  }
  return false;
}

// The dump as it is built: everything but the memory in `head`, which refers to the
// memory blocks by offsets that are known once the head is complete.
class Builder {
 public:
  Builder() { head_.resize(32); }

  ULONG here() const { return static_cast<ULONG>(head_.size()); }
  void bytes(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    head_.insert(head_.end(), p, p + size);
  }
  template <class T>
  void put(T value) {
    bytes(&value, sizeof value);
  }
  void zeros(size_t size) { head_.resize(head_.size() + size, 0); }
  void align(size_t to) { head_.resize((head_.size() + to - 1) / to * to, 0); }

  // A MINIDUMP_STRING (byte length, then UTF-16 text and a terminator); its offset.
  ULONG string(const std::wstring& text) {
    align(4);
    const ULONG at = here();
    const std::string units = kq::text::to_utf16le(text);
    put<ULONG>(static_cast<ULONG>(units.size()));
    bytes(units.data(), units.size());
    put<uint16_t>(0);
    return at;
  }
  ULONG context(const CONTEXT& ctx) {
    align(16);
    const ULONG at = here();
    bytes(&ctx, sizeof ctx);
    return at;
  }

  void begin(ULONG type) {
    align(8);
    directory_.push_back({type, 0, here()});
  }
  void end() { directory_.back().size = here() - directory_.back().rva; }

  // A memory block of the dump; its 32-bit offset goes where the head is now.
  size_t block(uint64_t address, uint64_t size) {
    blocks_.push_back({address, size});
    return blocks_.size() - 1;
  }
  void block_offset32(size_t index) {
    fixups_.push_back({head_.size(), index, false});
    put<ULONG>(0);
  }
  void block_offset64(size_t index) {
    fixups_.push_back({head_.size(), index, true});
    put<uint64_t>(0);
  }
  size_t blocks() const { return blocks_.size(); }

  // Writes the header, the head and the memory of `pid`; unreadable bytes stay zero.
  bool write(const Sink& sink, MINIDUMP_TYPE type, pid_t pid) {
    align(8);
    const ULONG directory_at = here();
    for (const Directory& d : directory_) put(d);
    align(16);
    std::vector<uint64_t> offsets;
    uint64_t at = head_.size();
    for (const Block& b : blocks_) {
      offsets.push_back(at);
      at += b.size;
    }
    for (const Fixup& f : fixups_) {
      const uint64_t offset = offsets[f.block];
      if (f.wide) std::memcpy(head_.data() + f.at, &offset, sizeof offset);
      else std::memcpy(head_.data() + f.at, &offset, sizeof(ULONG));
    }
    const ULONG header[6] = {MINIDUMP_SIGNATURE, MINIDUMP_VERSION, static_cast<ULONG>(directory_.size()),
                             directory_at, 0, static_cast<ULONG>(std::time(nullptr))};
    std::memcpy(head_.data(), header, sizeof header);
    const uint64_t flags = static_cast<uint64_t>(type);
    std::memcpy(head_.data() + sizeof header, &flags, sizeof flags);
    if (!sink(head_.data(), head_.size())) return false;
    std::vector<char> buffer(1 << 20);
    for (const Block& b : blocks_) {
      for (uint64_t done = 0; done < b.size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), b.size - done));
        const size_t got = kq::win32::dump::read(pid, b.address + done, buffer.data(), n);
        std::memset(buffer.data() + got, 0, n - got);
        if (!sink(buffer.data(), n)) return false;
        done += n;
      }
    }
    return true;
  }

 private:
  struct Fixup {
    size_t at;
    size_t block;
    bool wide;
  };

  std::vector<char> head_;
  std::vector<Directory> directory_;
  std::vector<Block> blocks_;
  std::vector<Fixup> fixups_;
};

void system_info(Builder& out) {
  SYSTEM_INFO system{};
  GetNativeSystemInfo(&system);
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof version;
  GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&version));
  const ULONG csd = out.string(version.szCSDVersion);
  unsigned vendor[3] = {}, max = 0, signature = 0, features = 0, unused = 0;
  __get_cpuid(0, &max, &vendor[0], &vendor[2], &vendor[1]);
  __get_cpuid(1, &signature, &unused, &unused, &features);
  out.begin(SystemInfoStream);
  // The code, and so every context of the dump, is x64 whatever the image says.
  out.put<USHORT>(kArchitectureAmd64);
  out.put<USHORT>(system.wProcessorLevel);
  out.put<USHORT>(system.wProcessorRevision);
  out.put<UCHAR>(static_cast<UCHAR>(std::min<DWORD>(system.dwNumberOfProcessors, 255)));
  out.put<UCHAR>(version.wProductType);
  out.put<ULONG>(version.dwMajorVersion);
  out.put<ULONG>(version.dwMinorVersion);
  out.put<ULONG>(version.dwBuildNumber);
  out.put<ULONG>(version.dwPlatformId);
  out.put<ULONG>(csd);
  out.put<USHORT>(version.wSuiteMask);
  out.put<USHORT>(0);
  out.bytes(vendor, sizeof vendor);
  out.put<ULONG>(signature);
  out.put<ULONG>(features);
  out.put<ULONG>(0);
  out.end();
}

ULONG seconds(const FILETIME& time) {
  return static_cast<ULONG>((static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime) / 10000000);
}

void misc_info(Builder& out, HANDLE process, DWORD pid) {
  FILETIME created{}, exited{}, kernel{}, user{};
  const bool times = GetProcessTimes(process, &created, &exited, &kernel, &user);
  out.begin(MiscInfoStream);
  out.put<ULONG>(24);
  out.put<ULONG>(times ? 3 : 1);  // process id, process times
  out.put<ULONG>(pid);
  // Creation as seconds since 1970.
  out.put<ULONG>(times ? seconds(created) - 11644473600u : 0);
  out.put<ULONG>(times ? seconds(user) : 0);
  out.put<ULONG>(times ? seconds(kernel) : 0);
  out.end();
}

// The stack a stack pointer is in, from just below it up; empty when none is readable.
std::pair<uint64_t, uint64_t> stack_range(const std::vector<Region>& map, uint64_t sp) {
  if (!sp) return {0, 0};
  const uint64_t from = sp > kRedZone ? sp - kRedZone : sp;
  const Region* region = kq::win32::dump::region_at(map, sp);
  if (!region || !region->read) {
    region = nullptr;
    for (const Region& r : map)
      if (r.read && r.start > sp && r.start - sp <= kGuardReach) {
        region = &r;
        break;
      }
  }
  if (!region) return {0, 0};
  const uint64_t start = std::max(region->start, from);
  return {start, std::min(region->end, start + kStackLimit) - start};
}

struct DumpThread {
  DWORD tid;
  CONTEXT context;
};

void thread_list(Builder& out, const std::vector<DumpThread>& threads, const std::vector<Region>& map,
                 bool memory, std::vector<std::pair<size_t, Block>>& stacks) {
  std::vector<ULONG> contexts;
  for (const DumpThread& t : threads) contexts.push_back(out.context(t.context));
  out.begin(ThreadListStream);
  out.put<ULONG>(static_cast<ULONG>(threads.size()));
  for (size_t i = 0; i < threads.size(); ++i) {
    const auto [start, size] = memory ? stack_range(map, threads[i].context.Rsp) : std::pair<uint64_t, uint64_t>{};
    out.put<ULONG>(threads[i].tid);
    out.put<ULONG>(0);     // suspend count
    out.put<ULONG>(0x20);  // NORMAL_PRIORITY_CLASS
    out.put<ULONG>(0);     // priority
    out.put<uint64_t>(0);  // environment block
    out.put<uint64_t>(start);
    out.put<ULONG>(static_cast<ULONG>(size));
    if (size) {
      const size_t block = out.block(start, size);
      out.block_offset32(block);
      stacks.push_back({block, {start, size}});
    } else {
      out.put<ULONG>(0);
    }
    out.put<ULONG>(sizeof(CONTEXT));
    out.put<ULONG>(contexts[i]);
  }
  out.end();
}

void module_list(Builder& out, const std::vector<kq::win32::dump::Module>& modules) {
  std::vector<ULONG> names;
  for (const auto& m : modules) names.push_back(out.string(m.name));
  out.begin(ModuleListStream);
  out.put<ULONG>(static_cast<ULONG>(modules.size()));
  for (size_t i = 0; i < modules.size(); ++i) {
    out.put<uint64_t>(modules[i].base);
    out.put<ULONG>(static_cast<ULONG>(std::min<uint64_t>(modules[i].size, 0xFFFFFFFF)));
    out.put<ULONG>(0);  // checksum
    out.put<ULONG>(0);  // time stamp
    out.put<ULONG>(names[i]);
    out.zeros(52 + 8 + 8 + 8 + 8);  // version, CodeView and misc records, reserved
  }
  out.end();
}

void exception_stream(Builder& out, DWORD tid, const EXCEPTION_RECORD& record, const CONTEXT& context) {
  const ULONG at = out.context(context);
  out.begin(ExceptionStream);
  out.put<ULONG>(tid);
  out.put<ULONG>(0);
  out.put<ULONG>(record.ExceptionCode);
  out.put<ULONG>(record.ExceptionFlags);
  out.put<uint64_t>(0);  // nested record
  out.put<uint64_t>(reinterpret_cast<uint64_t>(record.ExceptionAddress));
  const ULONG count = std::min<ULONG>(record.NumberParameters, EXCEPTION_MAXIMUM_PARAMETERS);
  out.put<ULONG>(count);
  out.put<ULONG>(0);
  for (ULONG i = 0; i < EXCEPTION_MAXIMUM_PARAMETERS; ++i) out.put<uint64_t>(i < count ? record.ExceptionInformation[i] : 0);
  out.put<ULONG>(sizeof(CONTEXT));
  out.put<ULONG>(at);
  out.end();
}

void memory_list(Builder& out, const std::vector<std::pair<size_t, Block>>& stacks) {
  out.begin(MemoryListStream);
  out.put<ULONG>(static_cast<ULONG>(stacks.size()));
  for (const auto& [block, range] : stacks) {
    out.put<uint64_t>(range.address);
    out.put<ULONG>(static_cast<ULONG>(range.size));
    out.block_offset32(block);
  }
  out.end();
}

bool special(const Region& r) {
  return r.path == "[vvar]" || r.path == "[vsyscall]" || r.path.rfind("/dev/", 0) == 0;
}

void full_memory(Builder& out, pid_t pid, const std::vector<Region>& map) {
  std::vector<Block> runs;
  uint64_t left = kFullMemoryLimit;
  for (const Region& r : map) {
    if (!r.read || special(r) || !left) continue;
    for (const auto& [start, end] : kq::win32::dump::touched(pid, r)) {
      const uint64_t size = std::min(end - start, left);
      if (!size) break;
      runs.push_back({start, size});
      left -= size;
    }
  }
  out.begin(Memory64ListStream);
  out.put<uint64_t>(runs.size());
  // The runs' bytes follow one another from this offset on.
  size_t first = out.blocks();
  for (const Block& run : runs) out.block(run.address, run.size);
  if (runs.empty()) out.put<uint64_t>(0);
  else out.block_offset64(first);
  for (const Block& run : runs) {
    out.put<uint64_t>(run.address);
    out.put<uint64_t>(run.size);
  }
  out.end();
}

void memory_info(Builder& out, const std::vector<Region>& map, const std::vector<kq::win32::dump::Module>& modules) {
  out.begin(MemoryInfoListStream);
  out.put<ULONG>(16);
  out.put<ULONG>(48);
  out.put<uint64_t>(map.size());
  for (const Region& r : map) {
    ULONG protect = PAGE_NOACCESS;
    if (r.execute) protect = r.write ? PAGE_EXECUTE_READWRITE : r.read ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
    else if (r.read) protect = r.write ? PAGE_READWRITE : PAGE_READONLY;
    const bool image = std::any_of(modules.begin(), modules.end(), [&](const auto& m) {
      return r.start >= m.base && r.start < m.base + m.size;
    });
    const ULONG type = image ? MEM_IMAGE : r.inode ? MEM_MAPPED : MEM_PRIVATE;
    out.put<uint64_t>(r.start);
    out.put<uint64_t>(r.start);
    out.put<ULONG>(protect);
    out.put<ULONG>(0);
    out.put<uint64_t>(r.end - r.start);
    out.put<ULONG>(MEM_COMMIT);
    out.put<ULONG>(protect);
    out.put<ULONG>(type);
    out.put<ULONG>(0);
  }
  out.end();
}

void utf16(Builder& out, const WCHAR* text, size_t count) {
  const std::string units = kq::text::to_utf16le(std::wstring_view(text, count));
  out.bytes(units.data(), units.size());
}

// The caller's streams; `note`, when not empty, ends the comment (a comment of its own
// when the caller gave none).
void user_streams(Builder& out, const MINIDUMP_USER_STREAM_INFORMATION* info, const std::wstring& note) {
  bool noted = note.empty();
  for (ULONG i = 0; info && i < info->UserStreamCount; ++i) {
    const MINIDUMP_USER_STREAM& user = info->UserStreamArray[i];
    out.begin(user.Type);
    if (user.Buffer && user.Type == CommentStreamW) {
      // The file holds UTF-16 text; the caller's characters are WCHARs.
      const auto* text = static_cast<const WCHAR*>(user.Buffer);
      size_t count = user.BufferSize / sizeof(WCHAR);
      if (!noted) {
        while (count && !text[count - 1]) --count;
        utf16(out, text, count);
        const std::wstring tail = L"\r\n" + note;
        utf16(out, tail.c_str(), tail.size() + 1);
        noted = true;
      } else {
        utf16(out, text, count);
      }
    } else if (user.Buffer) {
      out.bytes(user.Buffer, user.BufferSize);
    }
    out.end();
  }
  if (!noted) {
    out.begin(CommentStreamW);
    utf16(out, note.c_str(), note.size() + 1);
    out.end();
  }
}

// The exception of the dump in this process's memory: the caller's own, or read from the
// dumped process when the pointers are that process's.
bool exception_of(pid_t pid, const MINIDUMP_EXCEPTION_INFORMATION& info, EXCEPTION_RECORD& record,
                  CONTEXT& context) {
  if (!info.ExceptionPointers) return false;
  if (!info.ClientPointers || pid == getpid()) {
    if (!info.ExceptionPointers->ExceptionRecord) return false;
    record = *info.ExceptionPointers->ExceptionRecord;
    if (info.ExceptionPointers->ContextRecord) context = *info.ExceptionPointers->ContextRecord;
    return true;
  }
  EXCEPTION_POINTERS remote{};
  const auto at = reinterpret_cast<uint64_t>(info.ExceptionPointers);
  using kq::win32::dump::read;
  if (read(pid, at, &remote, sizeof remote) != sizeof remote || !remote.ExceptionRecord ||
      read(pid, reinterpret_cast<uint64_t>(remote.ExceptionRecord), &record, sizeof record) != sizeof record)
    return false;
  if (remote.ContextRecord) read(pid, reinterpret_cast<uint64_t>(remote.ContextRecord), &context, sizeof context);
  return true;
}

// What one dump holds, gathered by its writer.
struct Dump {
  pid_t pid = 0;
  HANDLE process = nullptr;  // for its times; may be null
  MINIDUMP_TYPE type = MiniDumpNormal;
  bool exception = false;
  DWORD exception_tid = 0;
  EXCEPTION_RECORD record{};
  CONTEXT exception_context{};
  // The thread that asked for the dump of its own process, with its registers.
  bool caller = false;
  DWORD caller_tid = 0;
  CONTEXT caller_context{};
  const MINIDUMP_USER_STREAM_INFORMATION* streams = nullptr;
};

// The dump into the sink: 0, or why it was not written.
DWORD write_dump(const Dump& dump, const Sink& sink) {
  const pid_t pid = dump.pid;
  const bool self = pid == getpid();
  const std::vector<Region> map = kq::win32::dump::regions(pid);
  if (map.empty()) return ERROR_INVALID_PARAMETER;
  // Another process's memory only where the host lets this process read it.
  const Region* probe = nullptr;
  for (const Region& r : map)
    if (r.read && !special(r)) {
      probe = &r;
      break;
    }
  char byte = 0;
  errno = 0;
  const bool memory = self || (probe && kq::win32::dump::read(pid, probe->start, &byte, 1) == 1);
  std::wstring note;
  if (!memory)
    note = L"The process's memory could not be read (errno " + std::to_wstring(errno) +
           L"): this dump holds its threads and modules, no stacks or memory.";

  std::vector<DumpThread> threads;
  if (self && dump.caller) threads.push_back({dump.caller_tid, dump.caller_context});
  for (const auto& t : kq::win32::thread_contexts(pid)) {
    threads.push_back({t.tid, t.context});
    if (!t.known) threads.back().context.ContextFlags = CONTEXT_AMD64;
    // Asked for from outside, the caller's own registers are the ones it gave.
    if (!self && dump.caller && t.tid == dump.caller_tid) threads.back().context = dump.caller_context;
  }
  // The thread of the exception shows where it was raised.
  if (dump.exception)
    for (DumpThread& t : threads)
      if (t.tid == dump.exception_tid) t.context = dump.exception_context;
  const auto modules = kq::win32::dump::modules(pid, map);

  Builder out;
  system_info(out);
  misc_info(out, dump.process, static_cast<DWORD>(pid));
  std::vector<std::pair<size_t, Block>> stacks;
  thread_list(out, threads, map, memory, stacks);
  module_list(out, modules);
  if (dump.exception) exception_stream(out, dump.exception_tid, dump.record, dump.exception_context);
  memory_list(out, stacks);
  if (memory && (dump.type & MiniDumpWithFullMemory)) full_memory(out, pid, map);
  if (dump.type & MiniDumpWithFullMemoryInfo) memory_info(out, map, modules);
  user_streams(out, dump.streams, note);
  return out.write(sink, dump.type, pid) ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

// The caller's streams as another process holds them, copied here; at most this many,
// each this large.
constexpr ULONG kMostStreams = 64;
constexpr ULONG kLargestStream = 16u << 20;

struct RemoteStreams {
  std::vector<MINIDUMP_USER_STREAM> list;
  std::vector<std::vector<char>> buffers;
  MINIDUMP_USER_STREAM_INFORMATION info{};
};

bool read_streams(pid_t pid, uint64_t at, RemoteStreams& streams) {
  using kq::win32::dump::read;
  MINIDUMP_USER_STREAM_INFORMATION remote{};
  if (read(pid, at, &remote, sizeof remote) != sizeof remote || remote.UserStreamCount > kMostStreams) return false;
  streams.list.resize(remote.UserStreamCount);
  const size_t bytes = streams.list.size() * sizeof(MINIDUMP_USER_STREAM);
  if (bytes && read(pid, reinterpret_cast<uint64_t>(remote.UserStreamArray), streams.list.data(), bytes) != bytes)
    return false;
  for (MINIDUMP_USER_STREAM& stream : streams.list) {
    if (!stream.Buffer || stream.BufferSize > kLargestStream) {
      stream.Buffer = nullptr;
      stream.BufferSize = 0;
      continue;
    }
    std::vector<char>& copy = streams.buffers.emplace_back(stream.BufferSize);
    copy.resize(read(pid, reinterpret_cast<uint64_t>(stream.Buffer), copy.data(), copy.size()));
    stream.Buffer = copy.data();
    stream.BufferSize = static_cast<ULONG>(copy.size());
  }
  streams.info = {static_cast<ULONG>(streams.list.size()), streams.list.data()};
  return true;
}

}  // namespace

DWORD kq::win32::dump::write_for(pid_t pid, int fd, MINIDUMP_TYPE type, DWORD tid, uint64_t pointers,
                                 uint64_t caller_context, uint64_t streams) {
  if (refused(type)) return ERROR_PARTIAL_COPY;
  Dump dump;
  dump.pid = pid;
  dump.type = type;
  if (pointers) {
    MINIDUMP_EXCEPTION_INFORMATION info{tid, reinterpret_cast<PEXCEPTION_POINTERS>(pointers), TRUE};
    dump.exception = exception_of(pid, info, dump.record, dump.exception_context);
    dump.exception_tid = tid;
  }
  if (caller_context)
    dump.caller = kq::win32::dump::read(pid, caller_context, &dump.caller_context, sizeof(CONTEXT)) == sizeof(CONTEXT);
  dump.caller_tid = tid;
  RemoteStreams copies;
  if (streams && read_streams(pid, streams, copies)) dump.streams = &copies.info;
  dump.process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  const DWORD error = write_dump(dump, [fd](const char* data, size_t size) {
    while (size) {
      const ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  });
  if (dump.process) CloseHandle(dump.process);
  return error;
}

BOOL WINAPI MiniDumpWriteDump(HANDLE hProcess, DWORD ProcessId, HANDLE hFile, MINIDUMP_TYPE DumpType,
                              PMINIDUMP_EXCEPTION_INFORMATION ExceptionParam,
                              PMINIDUMP_USER_STREAM_INFORMATION UserStreamParam,
                              PMINIDUMP_CALLBACK_INFORMATION /*CallbackParam*/) {
  const auto pid = static_cast<pid_t>(ProcessId);
  const bool self = pid == getpid();
  CONTEXT caller{};
  if (self) RtlCaptureContext(&caller);
  // Handling a fault, the process is dumped from outside: what it holds (its heap, a
  // lock) may be what faulted.
  if (self && kq::win32::fault_path::active()) {
    const auto io = kq::win32::handle_get_as<kq::win32::IoObject>(hFile);
    const int fd = io ? io->host_fd() : -1;
    if (fd < 0) return kq::win32::fail(ERROR_INVALID_HANDLE);
    const DWORD error = kq::win32::fault_path::write_own_dump(
        fd, DumpType, ExceptionParam ? ExceptionParam->ThreadId : GetCurrentThreadId(),
        ExceptionParam ? ExceptionParam->ExceptionPointers : nullptr, &caller, UserStreamParam);
    return error ? kq::win32::fail(error) : TRUE;
  }
  if (refused(DumpType)) return kq::win32::fail(ERROR_PARTIAL_COPY);
  Dump dump;
  dump.pid = pid;
  dump.process = hProcess;
  dump.type = DumpType;
  dump.exception = ExceptionParam && exception_of(pid, *ExceptionParam, dump.record, dump.exception_context);
  dump.exception_tid = ExceptionParam ? ExceptionParam->ThreadId : 0;
  dump.caller = self;
  dump.caller_tid = GetCurrentThreadId();
  dump.caller_context = caller;
  dump.streams = UserStreamParam;
  const DWORD error = write_dump(dump, [hFile](const char* data, size_t size) {
    while (size) {
      const DWORD n = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
      DWORD written = 0;
      if (!WriteFile(hFile, data, n, &written, nullptr) || written != n) return false;
      data += n;
      size -= n;
    }
    return true;
  });
  // A failed write leaves WriteFile's own error.
  if (error == ERROR_WRITE_FAULT) return FALSE;
  return error ? kq::win32::fail(error) : TRUE;
}
