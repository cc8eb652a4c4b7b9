// Asks the system's version from a static destructor, when the stand-in's own function
// statics are gone, with a crash filter that asks it again (as a crash guard does when
// it writes its dump). Prints "ready <major>.<minor>", then "end <major>.<minor>" as it
// ends ("fault ..." from the filter).
#include <windows.h>

#include <cstdio>

namespace {

void print_version(const char* when) {
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!GetVersionExW(&v)) v.dwMajorVersion = v.dwMinorVersion = 0;
  std::printf("%s %lu.%lu\n", when, static_cast<unsigned long>(v.dwMajorVersion),
              static_cast<unsigned long>(v.dwMinorVersion));
  std::fflush(stdout);
}

LONG WINAPI crash_filter(EXCEPTION_POINTERS*) {
  print_version("fault");
  return EXCEPTION_EXECUTE_HANDLER;
}

// Made before main, so ended after every static made later.
struct AtEnd {
  ~AtEnd() { print_version("end"); }
} g_at_end;

}  // namespace

int main() {
  SetUnhandledExceptionFilter(crash_filter);
  print_version("ready");
  return 0;
}
