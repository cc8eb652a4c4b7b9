#include <cstdlib>
#include <mutex>
#include <vector>

#include "internal.h"

// Structured exceptions of the stand-in: raised only by RaiseException, delivered to the
// vectored handlers synchronously on the raising thread. A continuable raise returns to
// its caller, as it does under the guard every raiser of the product wraps it in.
namespace {

struct Handlers {
  std::mutex mu;
  std::vector<std::pair<int, PVECTORED_EXCEPTION_HANDLER>> list;  // id, handler; front first
  int next = 0;
  LPTOP_LEVEL_EXCEPTION_FILTER top = nullptr;
  UINT error_mode = 0;
};

Handlers& handlers() {
  static Handlers* h = new Handlers;
  return *h;
}

PVOID add(ULONG first, PVECTORED_EXCEPTION_HANDLER fn) {
  auto& h = handlers();
  std::lock_guard lock(h.mu);
  int id = ++h.next;
  if (first) h.list.insert(h.list.begin(), {id, fn});
  else h.list.push_back({id, fn});
  return reinterpret_cast<PVOID>(static_cast<intptr_t>(id));
}

ULONG remove(PVOID handle) {
  auto& h = handlers();
  std::lock_guard lock(h.mu);
  int id = static_cast<int>(reinterpret_cast<intptr_t>(handle));
  for (auto it = h.list.begin(); it != h.list.end(); ++it)
    if (it->first == id) {
      h.list.erase(it);
      return 1;
    }
  return 0;
}

}  // namespace

extern "C" {

PVOID WINAPI AddVectoredExceptionHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER fn) { return add(first, fn); }
ULONG WINAPI RemoveVectoredExceptionHandler(PVOID h) { return remove(h); }
PVOID WINAPI AddVectoredContinueHandler(ULONG first, PVECTORED_EXCEPTION_HANDLER fn) { return add(first, fn); }
ULONG WINAPI RemoveVectoredContinueHandler(PVOID h) { return remove(h); }

LPTOP_LEVEL_EXCEPTION_FILTER WINAPI SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  auto& h = handlers();
  std::lock_guard lock(h.mu);
  auto old = h.top;
  h.top = filter;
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

void WINAPI RaiseException(DWORD code, DWORD flags, DWORD nargs, const ULONG_PTR* args) {
  EXCEPTION_RECORD rec{};
  rec.ExceptionCode = code;
  rec.ExceptionFlags = flags & EXCEPTION_NONCONTINUABLE;
  rec.ExceptionAddress = __builtin_return_address(0);
  rec.NumberParameters = nargs > EXCEPTION_MAXIMUM_PARAMETERS ? EXCEPTION_MAXIMUM_PARAMETERS : nargs;
  for (DWORD i = 0; i < rec.NumberParameters && args; ++i) rec.ExceptionInformation[i] = args[i];
  CONTEXT ctx{};
  ctx.Rip = reinterpret_cast<ULONG_PTR>(rec.ExceptionAddress);
  EXCEPTION_POINTERS ptrs{&rec, &ctx};

  std::vector<PVECTORED_EXCEPTION_HANDLER> list;
  {
    auto& h = handlers();
    std::lock_guard lock(h.mu);
    for (auto& [id, fn] : h.list) list.push_back(fn);
  }
  for (auto fn : list)
    if (fn(&ptrs) == EXCEPTION_CONTINUE_EXECUTION) {
      if (rec.ExceptionFlags & EXCEPTION_NONCONTINUABLE) break;
      return;
    }
  if (!(rec.ExceptionFlags & EXCEPTION_NONCONTINUABLE)) return;
  UnhandledExceptionFilter(&ptrs);
  // Ends the process with the full code recorded, as other processes see it.
  ExitProcess(code);
}

}  // extern "C"
