// libcurl's global state, safe from any thread and any number of users: a counted
// initialisation (the last release cleans up), an easy-handle factory that initialises
// first, a process-wide token for the HTTP layer, and the transfer that tries IPv4
// before IPv6. Every easy handle and global initialisation of the system goes through
// here.
#pragma once
#include <curl/curl.h>

#include <cstdint>

namespace safe_curl_init {

// Takes a reference; the first initialises the library with `flags`. CURLE_OK or the
// library's code (then nothing is held and the library is cleaned up again).
CURLcode global_init(long flags);
// A new easy handle (null on failure). Initialises the library (CURL_GLOBAL_ALL) when
// nobody has; that reference is never released. Adds no reference otherwise.
CURL* easy_init();
// Drops a reference; the last cleans the library up, and the next initialisation starts
// afresh. A release with no reference left changes nothing (it is logged).
void global_release();
// References held now (diagnostics).
uint32_t reference_count();

// Performs the transfer of `handle`. `ip_resolve` is the CURLOPT_IPRESOLVE its owner set
// (libcurl has no getter). Left open (CURL_IPRESOLVE_WHATEVER): IPv4 first, and IPv6 when
// the name or proxy could not be resolved; the option is open again afterwards. Else one
// transfer. The library's result.
CURLcode easy_perform(CURL* handle, long ip_resolve);

namespace impl {

// The wrapper's lock: replaced when the last reference goes.
class critical_section {
 public:
  critical_section();
  ~critical_section();
  critical_section(const critical_section&) = delete;
  critical_section& operator=(const critical_section&) = delete;
  void enter();
  void leave();

 private:
  struct state;
  state* state_;
};

// The library's global functions as the wrapper calls them (tests count them).
struct library_calls {
  CURLcode (*global_init)(long flags);
  void (*global_cleanup)();
  CURL* (*easy_init)();
};
library_calls& calls();

}  // namespace impl

}  // namespace safe_curl_init

namespace tyk::net {

// Taken by the HTTP layer before it makes an easy handle: the first token of the process
// initialises the library (under a mutex that every module of the process shares), and
// the process's at-exit actions (order 200000) release that reference. Throws
// tyk::exceptions::error "curl_global_init failed." when the initialisation fails; the
// next token tries again.
class CurlSafeGlobalInit {
 public:
  CurlSafeGlobalInit();
};

}  // namespace tyk::net
