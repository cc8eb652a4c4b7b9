#include <cxxabi.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "cxx_throw.h"
#include "internal.h"
#include "kq/machine/processes.h"
#include "virtual_memory.h"

// Structured exceptions of the stand-in. Three sources raise them on the thread that
// caused them: RaiseException, a C++ throw (a first-chance 0xE06D7363 record before the
// runtime unwinds) and a processor fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, once a handler
// or filter exists). The vectored handlers see each record first; a continuable raise
// then returns to its caller, as it does under the guard every raiser of the product
// wraps it in. A fault nobody continues goes to the unhandled-exception filter and then
// ends the process with its code.
namespace {

struct Handlers {
  std::mutex mu;
  std::vector<std::pair<int, PVECTORED_EXCEPTION_HANDLER>> list;  // id, handler; front first
  int next = 0;
  LPTOP_LEVEL_EXCEPTION_FILTER top = nullptr;
  UINT error_mode = 0;
  std::atomic<int> count{0};  // vectored handlers in the list
};

Handlers& handlers() {
  static Handlers* h = new Handlers;
  return *h;
}

void catch_faults();

PVOID add(ULONG first, PVECTORED_EXCEPTION_HANDLER fn) {
  auto& h = handlers();
  int id;
  {
    std::lock_guard lock(h.mu);
    id = ++h.next;
    if (first) h.list.insert(h.list.begin(), {id, fn});
    else h.list.push_back({id, fn});
    h.count = static_cast<int>(h.list.size());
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
      h.count = static_cast<int>(h.list.size());
      return 1;
    }
  return 0;
}

// The vectored handlers in order; true when one continued the exception.
bool dispatch_vectored(EXCEPTION_POINTERS* pointers) {
  std::vector<PVECTORED_EXCEPTION_HANDLER> list;
  {
    auto& h = handlers();
    std::lock_guard lock(h.mu);
    if (h.list.empty()) return false;
    list.reserve(h.list.size());
    for (auto& [id, fn] : h.list) list.push_back(fn);
  }
  for (auto fn : list)
    if (fn(pointers) == EXCEPTION_CONTINUE_EXECUTION) return true;
  return false;
}

// The thread's registers in Windows's layout.
void to_context(const ucontext_t& uc, CONTEXT& ctx) {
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

// A handler that continues a fault resumes the thread from the context it left.
void from_context(const CONTEXT& ctx, ucontext_t& uc) {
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

// --- Processor faults -------------------------------------------------------------

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr size_t kAltStackSize = 64 * 1024;

// Faults run on an alternate stack, so that a thread that overflowed its own still
// reaches the handlers.
void ensure_alt_stack() {
  thread_local bool done = false;
  if (done) return;
  done = true;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  void* memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackSize;
  sigaltstack(&stack, nullptr);
}

void fault_record(int signal, const siginfo_t& info, const ucontext_t& uc, EXCEPTION_RECORD& rec) {
  rec.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  rec.ExceptionAddress = reinterpret_cast<PVOID>(uc.uc_mcontext.gregs[REG_RIP]);
  switch (signal) {
    case SIGSEGV: {
      // The page-fault error code: bit 1 a write, bit 4 an instruction fetch.
      const greg_t error = uc.uc_mcontext.gregs[REG_ERR];
      rec.ExceptionCode = STATUS_ACCESS_VIOLATION;
      rec.NumberParameters = 2;
      rec.ExceptionInformation[0] = (error & 0x10) ? 8 : (error & 0x2) ? 1 : 0;
      rec.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info.si_addr);
      break;
    }
    case SIGBUS:
      // A mapped file's page that is gone: Windows's in-page error.
      rec.ExceptionCode = EXCEPTION_IN_PAGE_ERROR;
      rec.NumberParameters = 3;
      rec.ExceptionInformation[0] = 0;
      rec.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info.si_addr);
      rec.ExceptionInformation[2] = 0xC000009C;  // STATUS_DEVICE_DATA_ERROR
      break;
    case SIGFPE:
      switch (info.si_code) {
        case FPE_INTDIV: rec.ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO; break;
        case FPE_INTOVF: rec.ExceptionCode = EXCEPTION_INT_OVERFLOW; break;
        case FPE_FLTDIV: rec.ExceptionCode = EXCEPTION_FLT_DIVIDE_BY_ZERO; break;
        case FPE_FLTOVF: rec.ExceptionCode = EXCEPTION_FLT_OVERFLOW; break;
        case FPE_FLTUND: rec.ExceptionCode = EXCEPTION_FLT_UNDERFLOW; break;
        case FPE_FLTRES: rec.ExceptionCode = EXCEPTION_FLT_INEXACT_RESULT; break;
        default: rec.ExceptionCode = EXCEPTION_FLT_INVALID_OPERATION; break;
      }
      break;
    default:
      rec.ExceptionCode = EXCEPTION_ILLEGAL_INSTRUCTION;
      break;
  }
}

void on_fault(int signal, siginfo_t* info, void* raw) {
  auto* uc = static_cast<ucontext_t*>(raw);
  EXCEPTION_RECORD rec{};
  fault_record(signal, *info, *uc, rec);
  CONTEXT ctx{};
  to_context(*uc, ctx);
  EXCEPTION_POINTERS ptrs{&rec, &ctx};
  LONG answer = dispatch_vectored(&ptrs) ? EXCEPTION_CONTINUE_EXECUTION : UnhandledExceptionFilter(&ptrs);
  if (answer == EXCEPTION_CONTINUE_EXECUTION) {
    from_context(ctx, *uc);
    return;
  }
  // Nobody handles it: the default action, with the exception code as the exit code.
  kq::machine::record_own_exit(rec.ExceptionCode);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigaction(signal, &plain, nullptr);
  // Returning re-runs the faulting instruction, which now ends the process; a fault sent
  // by another process (no instruction to re-run) is sent again.
  if (info->si_code <= 0) raise(signal);
}

void catch_faults() {
  ensure_alt_stack();
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal : kFaultSignals) sigaction(signal, &action, nullptr);
  });
}

// --- C++ throws ---------------------------------------------------------------------

// The throw information of a first-chance C++ exception record in the layout the
// Microsoft runtime gives it on x64: every reference is a 32-bit offset from the image
// base in parameter 3. One catchable type, the thrown type itself, whose type
// descriptor carries the undecorated name ("class tyk::exceptions::fatal").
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

}  // namespace

void kq::win32::first_chance_throw(void* object, const std::type_info* type) {
  thread_local bool inside = false;  // a throw from a handler is not reported again
  if (inside || handlers().count.load(std::memory_order_relaxed) == 0) return;
  inside = true;
  ThrowBlock block{};
  const auto base = reinterpret_cast<uintptr_t>(&block);
  auto offset = [base](const void* p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p) - base); };
  block.throw_info[3] = offset(block.catchable_types);
  block.catchable_types[0] = 1;
  block.catchable_types[1] = offset(block.catchable_type);
  block.catchable_type[1] = offset(block.descriptor);
  block.catchable_type[5] = 0;
  try {
    const std::string& name = cached_name(type);
    std::strncpy(block.name, name.c_str(), sizeof block.name - 1);
  } catch (...) {
  }
  EXCEPTION_RECORD rec{};
  rec.ExceptionCode = kCppExceptionCode;
  rec.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  rec.ExceptionAddress = __builtin_return_address(0);
  rec.NumberParameters = 4;
  rec.ExceptionInformation[0] = kCppMagic;
  rec.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(object);
  rec.ExceptionInformation[2] = reinterpret_cast<ULONG_PTR>(block.throw_info);
  rec.ExceptionInformation[3] = base;
  ucontext_t uc;
  getcontext(&uc);
  CONTEXT ctx{};
  to_context(uc, ctx);
  ctx.Rip = reinterpret_cast<ULONG_PTR>(rec.ExceptionAddress);
  EXCEPTION_POINTERS ptrs{&rec, &ctx};
  dispatch_vectored(&ptrs);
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
  auto& h = handlers();
  LPTOP_LEVEL_EXCEPTION_FILTER old;
  {
    std::lock_guard lock(h.mu);
    old = h.top;
    h.top = filter;
  }
  if (filter) catch_faults();
  return old;
}

LONG WINAPI UnhandledExceptionFilter(PEXCEPTION_POINTERS info) {
  LPTOP_LEVEL_EXCEPTION_FILTER top;
  {
    auto& h = handlers();
    std::lock_guard lock(h.mu);
    top = h.top;
  }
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
  ucontext_t uc;
  getcontext(&uc);
  to_context(uc, *context);
  context->Rip = reinterpret_cast<ULONG_PTR>(__builtin_return_address(0));
}

void WINAPI RaiseException(DWORD code, DWORD flags, DWORD nargs, const ULONG_PTR* args) {
  EXCEPTION_RECORD rec{};
  rec.ExceptionCode = code;
  rec.ExceptionFlags = flags & EXCEPTION_NONCONTINUABLE;
  rec.ExceptionAddress = __builtin_return_address(0);
  rec.NumberParameters = nargs > EXCEPTION_MAXIMUM_PARAMETERS ? EXCEPTION_MAXIMUM_PARAMETERS : nargs;
  for (DWORD i = 0; i < rec.NumberParameters && args; ++i) rec.ExceptionInformation[i] = args[i];
  ucontext_t uc;
  getcontext(&uc);
  CONTEXT ctx{};
  to_context(uc, ctx);
  ctx.Rip = reinterpret_cast<ULONG_PTR>(rec.ExceptionAddress);
  EXCEPTION_POINTERS ptrs{&rec, &ctx};

  // An attached debugger sees each record first.
  kq::lrpc::report_to_debugger(rec);
  if (dispatch_vectored(&ptrs) && !(rec.ExceptionFlags & EXCEPTION_NONCONTINUABLE)) return;
  if (!(rec.ExceptionFlags & EXCEPTION_NONCONTINUABLE)) return;
  UnhandledExceptionFilter(&ptrs);
  // Ends the process with the full code recorded, as other processes see it.
  ExitProcess(code);
}

}  // extern "C"
