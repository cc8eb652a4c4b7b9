#include <cxxabi.h>
#include <dlfcn.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <typeinfo>
#include <vector>

#include "cxx_throw.h"
#include "fault_path.h"
#include "internal.h"
#include "kq/machine/stderr_line.h"
#include "process.h"
#include "thread_context.h"
#include "virtual_memory.h"

// Structured exceptions of the stand-in. Three sources raise them on the thread that
// caused them: RaiseException, a C++ throw (a first-chance 0xE06D7363 record before the
// runtime unwinds) and a processor fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, once a handler
// or filter exists). An attached debugger sees raises and faults first; then the
// vectored handlers; a continuable raise then returns to its caller, as it does under the
// guard every raiser of the product wraps it in. What nobody continues is unhandled: the
// debugger's second chance, else the unhandled-exception filter, then the process ends
// with the code. A C++ exception nobody catches is unhandled the same way. Processor
// faults take their own path to the process's end (fault_path.cpp).
namespace {

// The vectored handlers as a fault handler reads them: an immutable list swapped whole.
// A reader counts itself in before it loads the list; a list replaced while nobody reads
// is freed, else kept until a later change finds no reader (a thread that never returns
// from a fault keeps it for good).
struct List {
  size_t count;
  PVECTORED_EXCEPTION_HANDLER fns[1];  // `count` of them, front first
};

struct Handlers {
  std::mutex mu;  // changes
  std::vector<std::pair<int, PVECTORED_EXCEPTION_HANDLER>> list;  // id, handler; front first
  int next = 0;
  std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> top{nullptr};
  UINT error_mode = 0;
  std::atomic<int> count{0};  // vectored handlers in the list
  std::atomic<List*> published{nullptr};
  std::atomic<int> readers{0};
  std::vector<List*> retired;
};

Handlers& handlers() {
  static Handlers* h = new Handlers;
  return *h;
}

void catch_faults() { kq::win32::fault_path::install(); }

// Under the change lock: the list as readers see it.
void publish(Handlers& h) {
  auto* made = static_cast<List*>(std::malloc(sizeof(List) + h.list.size() * sizeof(PVECTORED_EXCEPTION_HANDLER)));
  if (!made) throw std::bad_alloc();
  made->count = h.list.size();
  for (size_t i = 0; i < h.list.size(); ++i) made->fns[i] = h.list[i].second;
  if (List* old = h.published.exchange(made, std::memory_order_seq_cst)) h.retired.push_back(old);
  h.count = static_cast<int>(h.list.size());
  if (h.readers.load(std::memory_order_seq_cst) != 0) return;
  for (List* old : h.retired) std::free(old);
  h.retired.clear();
}

PVOID add(ULONG first, PVECTORED_EXCEPTION_HANDLER fn) {
  auto& h = handlers();
  int id;
  {
    std::lock_guard lock(h.mu);
    id = ++h.next;
    if (first) h.list.insert(h.list.begin(), {id, fn});
    else h.list.push_back({id, fn});
    publish(h);
  }
  catch_faults();
  return reinterpret_cast<PVOID>(static_cast<intptr_t>(id));
}

ULONG remove(PVOID handle) {
  auto& h = handlers();
  std::lock_guard lock(h.mu);
  int id = static_cast<int>(reinterpret_cast<intptr_t>(handle));
  for (auto it = h.list.begin(); it != h.list.end(); ++it)
    if (it->first == id) {
      h.list.erase(it);
      publish(h);
      return 1;
    }
  return 0;
}

}  // namespace

// The vectored handlers in order; true when one continued the exception. Lock-free: a
// fault handler runs it.
bool kq::win32::dispatch_vectored(EXCEPTION_POINTERS* pointers) {
  auto& h = handlers();
  h.readers.fetch_add(1, std::memory_order_seq_cst);
  const List* list = h.published.load(std::memory_order_seq_cst);
  bool continued = false;
  for (size_t i = 0; list && i < list->count && !continued; ++i)
    continued = list->fns[i](pointers) == EXCEPTION_CONTINUE_EXECUTION;
  h.readers.fetch_sub(1, std::memory_order_seq_cst);
  return continued;
}

LPTOP_LEVEL_EXCEPTION_FILTER kq::win32::top_filter() { return handlers().top.load(std::memory_order_acquire); }

// The thread's registers in Windows's layout.
void kq::win32::to_context(const ucontext_t& uc, CONTEXT& ctx) {
  const greg_t* r = uc.uc_mcontext.gregs;
  ctx.ContextFlags = CONTEXT_FULL;
  ctx.Rax = r[REG_RAX];
  ctx.Rcx = r[REG_RCX];
  ctx.Rdx = r[REG_RDX];
  ctx.Rbx = r[REG_RBX];
  ctx.Rsp = r[REG_RSP];
  ctx.Rbp = r[REG_RBP];
  ctx.Rsi = r[REG_RSI];
  ctx.Rdi = r[REG_RDI];
  ctx.R8 = r[REG_R8];
  ctx.R9 = r[REG_R9];
  ctx.R10 = r[REG_R10];
  ctx.R11 = r[REG_R11];
  ctx.R12 = r[REG_R12];
  ctx.R13 = r[REG_R13];
  ctx.R14 = r[REG_R14];
  ctx.R15 = r[REG_R15];
  ctx.Rip = r[REG_RIP];
  ctx.EFlags = static_cast<DWORD>(r[REG_EFL]);
  ctx.SegCs = static_cast<WORD>(r[REG_CSGSFS] & 0xFFFF);
  if (uc.uc_mcontext.fpregs) {
    static_assert(sizeof(*uc.uc_mcontext.fpregs) == sizeof(XMM_SAVE_AREA32));
    std::memcpy(&ctx.FltSave, uc.uc_mcontext.fpregs, sizeof(XMM_SAVE_AREA32));
    ctx.MxCsr = ctx.FltSave.MxCsr;
  }
}

void kq::win32::from_context(const CONTEXT& ctx, ucontext_t& uc) {
  greg_t* r = uc.uc_mcontext.gregs;
  r[REG_RAX] = ctx.Rax;
  r[REG_RCX] = ctx.Rcx;
  r[REG_RDX] = ctx.Rdx;
  r[REG_RBX] = ctx.Rbx;
  r[REG_RSP] = ctx.Rsp;
  r[REG_RBP] = ctx.Rbp;
  r[REG_RSI] = ctx.Rsi;
  r[REG_RDI] = ctx.Rdi;
  r[REG_R8] = ctx.R8;
  r[REG_R9] = ctx.R9;
  r[REG_R10] = ctx.R10;
  r[REG_R11] = ctx.R11;
  r[REG_R12] = ctx.R12;
  r[REG_R13] = ctx.R13;
  r[REG_R14] = ctx.R14;
  r[REG_R15] = ctx.R15;
  r[REG_RIP] = ctx.Rip;
  r[REG_EFL] = ctx.EFlags;
}

// In a function that stands for its caller (RaiseException, RtlCaptureContext): the
// caller's context at the point of return. Instruction, stack and frame pointers are the
// caller's; the other registers as this function holds them.
#define KQ_CALLER_CONTEXT(ctx)                                                        \
  do {                                                                                \
    ucontext_t caller_uc;                                                             \
    getcontext(&caller_uc);                                                           \
    kq::win32::to_context(caller_uc, ctx);                                            \
    void* const caller_frame = __builtin_frame_address(0);                            \
    (ctx).Rip = reinterpret_cast<ULONG_PTR>(__builtin_return_address(0));            \
    (ctx).Rsp = reinterpret_cast<ULONG_PTR>(caller_frame) + 2 * sizeof(void*);        \
    (ctx).Rbp = *static_cast<const ULONG_PTR*>(caller_frame);                         \
  } while (0)

namespace {

// --- C++ throws ---------------------------------------------------------------------

// The throw information of a C++ exception record in the layout the Microsoft runtime
// gives it on x64: every reference is a 32-bit offset from the image base in parameter
// 3. One catchable type, the thrown type itself, whose type descriptor carries the
// undecorated name ("class tyk::exceptions::fatal").
struct ThrowBlock {
  DWORD throw_info[4];       // attributes, unwind, forward compatibility, catchable types
  DWORD catchable_types[2];  // count, the thrown type
  DWORD catchable_type[7];   // properties, type descriptor, displacement (3), size, copy
  void* descriptor[2];       // virtual table, spare
  char name[256];
};

constexpr DWORD kCppExceptionCode = 0xE06D7363;
constexpr ULONG_PTR kCppMagic = 0x19930520;

std::string undecorated_name(const std::type_info* type) {
  int status = 0;
  char* plain = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && plain ? plain : type->name();
  std::free(plain);
  if (dynamic_cast<const abi::__class_type_info*>(type)) name = "class " + name;
  return name;
}

// Names are worked out once per type.
const std::string& cached_name(const std::type_info* type) {
  static std::mutex mu;
  static auto* names = new std::vector<std::pair<const std::type_info*, std::string>>;
  std::lock_guard lock(mu);
  for (const auto& [known, name] : *names)
    if (known == type) return name;
  names->emplace_back(type, undecorated_name(type));
  return names->back().second;
}

// The record of a thrown object: code 0xE06D7363, not continuable, the throw information
// in `block` (which must outlive the record).
void cpp_record(void* object, const std::type_info* type, ULONG_PTR address, ThrowBlock& block,
                EXCEPTION_RECORD& rec) {
  block = {};
  const auto base = reinterpret_cast<uintptr_t>(&block);
  auto offset = [base](const void* p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p) - base); };
  block.throw_info[3] = offset(block.catchable_types);
  block.catchable_types[0] = 1;
  block.catchable_types[1] = offset(block.catchable_type);
  block.catchable_type[1] = offset(block.descriptor);
  try {
    const std::string& name = cached_name(type);
    std::strncpy(block.name, name.c_str(), sizeof block.name - 1);
  } catch (...) {
  }
  rec = {};
  rec.ExceptionCode = kCppExceptionCode;
  rec.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  rec.ExceptionAddress = reinterpret_cast<PVOID>(address);
  rec.NumberParameters = 4;
  rec.ExceptionInformation[0] = kCppMagic;
  rec.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(object);
  rec.ExceptionInformation[2] = reinterpret_cast<ULONG_PTR>(block.throw_info);
  rec.ExceptionInformation[3] = base;
}

// The thread's last throw: its object, and whether its first-chance record (when
// vectored handlers saw it) carried the context kept beside, so that the same exception,
// left unhandled, shows the same context. Every throw notes its object: a slot of the
// static TLS block costs no call.
struct LastThrow {
  void* object = nullptr;
  bool has_context = false;
};
__attribute__((tls_model("initial-exec"))) thread_local LastThrow t_last_throw;
thread_local CONTEXT t_last_throw_context;

// --- Unhandled C++ exceptions -------------------------------------------------------

struct Walk {
  const void* runtime_bases[3];  // this library, the C++ runtime, the unwinder
  bool after_throw = false;      // the previous frame was this library's throw entry
  bool done = false;
  ULONG_PTR previous_cfa = 0;
  CONTEXT* ctx;
};

bool runtime_frame(const Walk& walk, const Dl_info& info) {
  for (const void* base : walk.runtime_bases)
    if (info.dli_fbase == base) return true;
  return false;
}

// The thrower's frame: the caller of this library's throw entry when it is on the stack,
// else (the runtime unwound to a noexcept function first) the first frame outside the
// runtime. Its instruction, stack and callee-saved registers; the others are unknown.
_Unwind_Reason_Code find_thrower(_Unwind_Context* uc, void* raw) {
  auto& walk = *static_cast<Walk*>(raw);
  const ULONG_PTR ip = _Unwind_GetIP(uc);
  Dl_info info{};
  const bool named = ip && dladdr(reinterpret_cast<void*>(ip - 1), &info);
  const bool thrower = walk.after_throw || (named && !runtime_frame(walk, info));
  if (thrower && walk.previous_cfa) {
    CONTEXT& ctx = *walk.ctx;
    ctx.Rax = ctx.Rcx = ctx.Rdx = ctx.Rsi = ctx.Rdi = ctx.R8 = ctx.R9 = ctx.R10 = ctx.R11 = 0;
    ctx.Rip = ip;
    ctx.Rsp = walk.previous_cfa;
    ctx.Rbx = _Unwind_GetGR(uc, 3);
    ctx.Rbp = _Unwind_GetGR(uc, 6);
    ctx.R12 = _Unwind_GetGR(uc, 12);
    ctx.R13 = _Unwind_GetGR(uc, 13);
    ctx.R14 = _Unwind_GetGR(uc, 14);
    ctx.R15 = _Unwind_GetGR(uc, 15);
    walk.done = true;
    return _URC_NORMAL_STOP;
  }
  walk.after_throw = named && info.dli_fbase == walk.runtime_bases[0] && info.dli_sname &&
                     std::strcmp(info.dli_sname, "__cxa_throw") == 0;
  walk.previous_cfa = _Unwind_GetCFA(uc);
  return _URC_NO_REASON;
}

const void* module_base(const void* address) {
  Dl_info info{};
  return dladdr(address, &info) ? info.dli_fbase : nullptr;
}

std::terminate_handler g_previous_terminate = nullptr;

// std::terminate with an exception in flight: the exception is unhandled. It goes to the
// debugger's second chance or the unhandled-exception filter, as on Windows, and the
// process ends with its code. Without one, the runtime's own handler.
[[noreturn]] void on_terminate() {
  const std::exception_ptr current = std::current_exception();
  // The runtime's exception pointer is the thrown object's address.
  static_assert(sizeof current == sizeof(void*));
  void* object = *reinterpret_cast<void* const*>(&current);
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!object || !type) {
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
  }
  CONTEXT ctx{};
  if (t_last_throw.object == object && t_last_throw.has_context) {
    ctx = t_last_throw_context;
  } else {
    ucontext_t uc;
    getcontext(&uc);
    kq::win32::to_context(uc, ctx);
    Walk walk{{module_base(reinterpret_cast<const void*>(&on_terminate)),
               module_base(reinterpret_cast<const void*>(&std::rethrow_exception)),
               module_base(reinterpret_cast<const void*>(&_Unwind_Backtrace))},
              false, false, 0, &ctx};
    _Unwind_Backtrace(find_thrower, &walk);
  }
  ThrowBlock block;
  EXCEPTION_RECORD rec;
  cpp_record(object, type, ctx.Rip, block, rec);
  std::string what;
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  // Neither stdio's lock (another thread may hold it) nor a full pipe holds the crash up,
  // here or in what the filter writes.
  kq::win32::note_unhandled_end();
  kq::machine::stderr_line("Unhandled exception 0x%08X (%s%s%s)\n", static_cast<unsigned>(kCppExceptionCode),
                           block.name, what.empty() ? "" : ": ", what.c_str());
  EXCEPTION_POINTERS ptrs{&rec, &ctx};
  UnhandledExceptionFilter(&ptrs);
  kq::win32::exit_process(kCppExceptionCode, false);
}

__attribute__((constructor)) void take_terminate() { g_previous_terminate = std::set_terminate(on_terminate); }

std::atomic<bool> g_unhandled_end{false};

}  // namespace

void kq::win32::note_unhandled_end() { g_unhandled_end.store(true, std::memory_order_release); }
bool kq::win32::unhandled_end_under_way() { return g_unhandled_end.load(std::memory_order_acquire); }

void kq::win32::first_chance_throw(void* object, const std::type_info* type, const ThrowSite& site) {
  LastThrow& last = t_last_throw;
  last.object = object;
  last.has_context = false;
  if (handlers().count.load(std::memory_order_relaxed) == 0) return;
  thread_local bool inside = false;  // a throw from a handler is not reported again
  if (inside) return;
  inside = true;
  ThrowBlock block;
  EXCEPTION_RECORD rec;
  cpp_record(object, type, site.ip, block, rec);
  ucontext_t uc;
  getcontext(&uc);
  CONTEXT& ctx = t_last_throw_context;
  to_context(uc, ctx);
  ctx.Rip = site.ip;
  ctx.Rsp = site.sp;
  ctx.Rbp = site.bp;
  last.has_context = true;
  EXCEPTION_POINTERS ptrs{&rec, &ctx};
  kq::win32::dispatch_vectored(&ptrs);
  inside = false;
}

extern "C" {

PVOID WINAPI AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER fn) { return add(first, fn); }
ULONG WINAPI RemoveVectoredExceptionHandler(PVOID h) { return remove(h); }
PVOID WINAPI AddVectoredContinueHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER fn) { return add(first, fn); }
ULONG WINAPI RemoveVectoredContinueHandler(PVOID h) { return remove(h); }

LPTOP_LEVEL_EXCEPTION_FILTER WINAPI SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  // Code that patched the entry to "return null" has disabled it.
  if (kq::win32::unhandled_filter_entry_disabled()) return nullptr;
  LPTOP_LEVEL_EXCEPTION_FILTER old = handlers().top.exchange(filter, std::memory_order_acq_rel);
  if (filter) catch_faults();
  return old;
}

// An attached debugger takes an unhandled exception at its second chance, and the filter
// is not asked; a debugger that cannot be reached, or did not take it, leaves it to the
// filter.
LONG WINAPI UnhandledExceptionFilter(PEXCEPTION_POINTERS info) {
  if (info && info->ExceptionRecord && kq::lrpc::report_to_debugger(*info, false).taken())
    return EXCEPTION_CONTINUE_SEARCH;
  const LPTOP_LEVEL_EXCEPTION_FILTER top = kq::win32::top_filter();
  return top ? top(info) : EXCEPTION_CONTINUE_SEARCH;
}

UINT WINAPI SetErrorMode(UINT mode) {
  auto& h = handlers();
  UINT old = h.error_mode;
  h.error_mode = mode;
  return old;
}

UINT WINAPI GetErrorMode(void) { return handlers().error_mode; }

void WINAPI RtlCaptureContext(PCONTEXT context) {
  if (!context) return;
  KQ_CALLER_CONTEXT(*context);
}

void WINAPI RaiseException(DWORD code, DWORD flags, DWORD nargs, const ULONG_PTR* args) {
  EXCEPTION_RECORD rec{};
  rec.ExceptionCode = code;
  rec.ExceptionFlags = flags & EXCEPTION_NONCONTINUABLE;
  rec.NumberParameters = nargs > EXCEPTION_MAXIMUM_PARAMETERS ? EXCEPTION_MAXIMUM_PARAMETERS : nargs;
  for (DWORD i = 0; i < rec.NumberParameters && args; ++i) rec.ExceptionInformation[i] = args[i];
  CONTEXT ctx{};
  KQ_CALLER_CONTEXT(ctx);
  rec.ExceptionAddress = reinterpret_cast<PVOID>(ctx.Rip);
  EXCEPTION_POINTERS ptrs{&rec, &ctx};

  // An attached debugger sees each record first.
  kq::lrpc::report_to_debugger(ptrs, true);
  if (kq::win32::dispatch_vectored(&ptrs) && !(rec.ExceptionFlags & EXCEPTION_NONCONTINUABLE)) return;
  if (!(rec.ExceptionFlags & EXCEPTION_NONCONTINUABLE)) return;
  kq::win32::note_unhandled_end();
  UnhandledExceptionFilter(&ptrs);
  // Ends the process with the full code recorded, as other processes see it, and, as the
  // terminate path does, without flushing stdio: a standard output nobody reads would
  // hold the end up.
  kq::win32::exit_process(code, false);
}

}  // extern "C"
