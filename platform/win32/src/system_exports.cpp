#include "system_exports.h"

#include <cstring>
#include <string>

#include "image_facts.h"
#include "kq/machine/text.h"

namespace kq::win32 {

namespace {

// Functions of the stand-in that Windows added after Windows 7 (6.1).
struct Introduced {
  const char* function;
  unsigned major;
  unsigned minor;
};
constexpr Introduced kIntroduced[] = {
    {"DnsQueryEx", 6, 2},
    {"DnsCancelQuery", 6, 2},
    {"GetSystemTimePreciseAsFileTime", 6, 2},
};

// Symbols of the stand-in library that no Windows library exports: the host-ABI hooks
// that route the host's resolver and libcurl to the machine, the C++ runtime's throw
// entry, and the C library's allocator, which the fault path sets aside (crash_heap.h).
constexpr const char* kNotWindows[] = {"getaddrinfo",   "curl_easy_init", "curl_easy_reset", "__cxa_throw",
                                       "malloc",        "free",           "calloc",          "realloc",
                                       "memalign",      "aligned_alloc",  "posix_memalign",  "valloc",
                                       "pvalloc"};

std::wstring base_name(std::wstring_view name) {
  std::wstring n = kq::text::lower(name);
  if (auto slash = n.find_last_of(L"\\/"); slash != std::wstring::npos) n.erase(0, slash + 1);
  if (n.size() > 4 && n.compare(n.size() - 4, 4, L".dll") == 0) n.resize(n.size() - 4);
  return n;
}

}  // namespace

bool system_library_present(std::wstring_view name) {
  const std::wstring wanted = base_name(name);
  const Json::Value os = image_facts("os");
  for (const auto& entry : os["leave_out"]) {
    const std::string text = entry.asString();
    if (text.find('!') == std::string::npos && base_name(kq::text::from_utf8(text)) == wanted) return false;
  }
  return true;
}

bool system_export_present(const char* function) {
  for (const char* name : kNotWindows)
    if (std::strcmp(name, function) == 0) return false;
  const Json::Value os = image_facts("os");
  const unsigned major = os.get("major", 10).asUInt(), minor = os.get("minor", 0).asUInt();
  for (const auto& entry : kIntroduced)
    if (std::strcmp(entry.function, function) == 0 && (major < entry.major || (major == entry.major && minor < entry.minor)))
      return false;
  for (const auto& entry : os["leave_out"]) {
    const std::string text = entry.asString();
    const size_t bang = text.find('!');
    if (bang != std::string::npos && text.compare(bang + 1, std::string::npos, function) == 0) return false;
  }
  return true;
}

}  // namespace kq::win32
