// Routes what host libraries ask of the host to the machine, in every process of the
// machine: the C library's getaddrinfo (libcurl's own name lookups) answers from the
// machine's name resolution, and a new or reset libcurl handle trusts the machine's root
// store. These definitions take precedence because every program of the machine links
// this library directly, ahead of the C library and libcurl; a process where that does
// not hold stops at start with a message rather than ask the host.
#include <curl/curl.h>
#include <dlfcn.h>
#include <link.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kq/machine/certificates.h"
#include "kq/machine/machine.h"
#include "kq/machine/names.h"

namespace names = kq::machine::names;

namespace {

struct Address {
  int family;
  unsigned char bytes[16];
};

struct Lookup {
  std::vector<Address> addresses;
  std::string canonical;
  bool again = false;    // a server failed or did not answer
  bool refused = false;  // a server refused the query, could not read it or does not do it
};

void collect(const std::string& name, uint16_t type, Lookup& lookup) {
  const names::Answer answer = names::resolve(name, type);
  if (answer.status == names::kTimeout || answer.status == names::kServerFailure) lookup.again = true;
  if (answer.status > names::kRcodeBase && answer.status < names::kRcodeBase + 16 &&
      answer.status != names::kServerFailure && answer.status != names::kNameError)
    lookup.refused = true;
  for (const auto& record : answer.records) {
    if (record.type == type) {
      // The addresses' owner ends the alias chain, whatever order its links came in.
      if (lookup.canonical.empty()) lookup.canonical = record.name;
      Address a{type == names::kTypeA ? AF_INET : AF_INET6, {}};
      std::memcpy(a.bytes, record.data.data(), record.data.size());
      lookup.addresses.push_back(a);
    }
  }
}

// One block per entry, the address inside it and the canonical name apart, as the C
// library allocates them: its freeaddrinfo frees these.
addrinfo* make_entry(const Address& address, uint16_t port, int socktype, int protocol) {
  auto* entry = static_cast<addrinfo*>(std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in6)));
  if (!entry) return nullptr;
  auto* storage = reinterpret_cast<sockaddr*>(entry + 1);
  entry->ai_family = address.family;
  entry->ai_socktype = socktype;
  entry->ai_protocol = protocol;
  entry->ai_addr = storage;
  if (address.family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, address.bytes, 4);
    entry->ai_addrlen = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, address.bytes, 16);
    entry->ai_addrlen = sizeof(sockaddr_in6);
  }
  return entry;
}

void free_entries(addrinfo* list) {
  while (list) {
    addrinfo* next = list->ai_next;
    std::free(list->ai_canonname);
    std::free(list);
    list = next;
  }
}

// A numeric service; -1 for anything else.
int port_of(const char* service) {
  if (!service || !*service) return 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(service, &end, 10);
  return *end || value > 65535 ? -1 : static_cast<int>(value);
}

template <class F>
F real_curl(const char* name) {
  void* found = dlsym(RTLD_NEXT, name);
  if (!found) {
    if (void* library = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD)) {
      found = dlsym(library, name);
      dlclose(library);
    }
  }
  return reinterpret_cast<F>(found);
}

void trust_machine_roots(CURL* handle) {
  if (!handle || kq::machine::existing_root().empty()) return;
  static auto setopt = real_curl<CURLcode (*)(CURL*, CURLoption, ...)>("curl_easy_setopt");
  if (!setopt) return;
  try {
    const std::string store = kq::machine::certificates::store_file();
    setopt(handle, CURLOPT_CAINFO, store.c_str());
    setopt(handle, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kqwin32: the machine's root store is unavailable: %s\n", e.what());
  }
}

}  // namespace

extern "C" {

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  if (!result) return EAI_FAIL;
  *result = nullptr;
  if ((!node && !service) || (node && !*node)) return EAI_NONAME;
  const int family = hints ? hints->ai_family : AF_UNSPEC;
  const int flags = hints ? hints->ai_flags : 0;
  if (family != AF_UNSPEC && family != AF_INET && family != AF_INET6) return EAI_FAMILY;
  const int port = port_of(service);
  if (port < 0) return (flags & AI_NUMERICSERV) ? EAI_NONAME : EAI_SERVICE;

  Lookup lookup;
  if (!node) {
    // No host: the wildcard address to bind, else loopback.
    const bool passive = flags & AI_PASSIVE;
    Address v6{AF_INET6, {}}, v4{AF_INET, {}};
    if (!passive) {
      v6.bytes[15] = 1;
      const in_addr loopback{htonl(INADDR_LOOPBACK)};
      std::memcpy(v4.bytes, &loopback, 4);
    }
    if (family != AF_INET) lookup.addresses.push_back(v6);
    if (family != AF_INET6) lookup.addresses.push_back(v4);
  } else {
    unsigned char probe[16];
    const bool is_numeric = inet_pton(AF_INET, node, probe) == 1 || inet_pton(AF_INET6, node, probe) == 1;
    if ((flags & AI_NUMERICHOST) && !is_numeric) return EAI_NONAME;
    try {
      // IPv6 first, as the machine's Windows orders its answers.
      if (family != AF_INET) collect(node, names::kTypeAaaa, lookup);
      if (family != AF_INET6) collect(node, names::kTypeA, lookup);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "getaddrinfo exception: %s\n", e.what());
      return EAI_FAIL;
    }
    if (lookup.addresses.empty()) return lookup.again ? EAI_AGAIN : lookup.refused ? EAI_FAIL : EAI_NONAME;
    if (lookup.canonical.empty()) lookup.canonical = node;
  }

  struct Kind {
    int socktype, protocol;
  };
  std::vector<Kind> kinds;
  if (hints && hints->ai_socktype) kinds.push_back({hints->ai_socktype, hints->ai_protocol});
  else kinds = {{SOCK_STREAM, IPPROTO_TCP}, {SOCK_DGRAM, IPPROTO_UDP}, {SOCK_RAW, 0}};
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (const auto& address : lookup.addresses) {
    for (const auto& kind : kinds) {
      addrinfo* entry = make_entry(address, static_cast<uint16_t>(port), kind.socktype, kind.protocol);
      if (!entry) {
        free_entries(head);
        return EAI_MEMORY;
      }
      *tail = entry;
      tail = &entry->ai_next;
    }
  }
  if ((flags & AI_CANONNAME) && head) head->ai_canonname = strdup(lookup.canonical.empty() ? "" : lookup.canonical.c_str());
  *result = head;
  return 0;
}

CURL* curl_easy_init(void) {
  static auto real = real_curl<CURL* (*)()>("curl_easy_init");
  CURL* handle = real ? real() : nullptr;
  trust_machine_roots(handle);
  return handle;
}

void curl_easy_reset(CURL* handle) {
  static auto real = real_curl<void (*)(CURL*)>("curl_easy_reset");
  if (real) real(handle);
  trust_machine_roots(handle);
}

}  // extern "C"

namespace {

bool is_sanitizer_runtime(const char* file) {
  const char* base = file ? std::strrchr(file, '/') : nullptr;
  base = base ? base + 1 : file;
  return base && (std::strncmp(base, "libtsan", 7) == 0 || std::strncmp(base, "libasan", 7) == 0);
}

// Base address of the first object after the sanitizer runtime at `runtime` (in load
// order) that defines `name` itself: where the runtime's interceptor forwards.
const void* next_definer(const void* runtime, const char* name) {
  struct Search {
    const void* runtime;
    const char* name;
    bool past = false;
    const void* found = nullptr;
  } search{runtime, name};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        Dl_info object{};
        if (!info->dlpi_name || !*info->dlpi_name || !dladdr(reinterpret_cast<void*>(info->dlpi_addr + info->dlpi_phdr[0].p_vaddr), &object))
          return 0;
        if (!s->past) {
          s->past = object.dli_fbase == s->runtime;
          return 0;
        }
        void* handle = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
        if (!handle) return 0;
        Dl_info found{};
        void* symbol = dlsym(handle, s->name);
        dlclose(handle);
        if (!symbol || !dladdr(symbol, &found) || found.dli_fbase != object.dli_fbase) return 0;
        s->found = found.dli_fbase;
        return 1;
      },
      &search);
  return search.found;
}

// Whoever looks these names up in the process must find the definitions above. (Taking
// their addresses here would give the process's winners, so the winners' library is
// compared with this one.) A sanitizer runtime ahead of this library intercepts some of
// them and forwards to the next definition, which must then be this one.
bool defined_here(const char* name) {
  Dl_info own{}, found{};
  void* winner = dlsym(RTLD_DEFAULT, name);
  if (!winner || !dladdr(reinterpret_cast<void*>(&trust_machine_roots), &own) || !dladdr(winner, &found)) return false;
  if (own.dli_fbase == found.dli_fbase) return true;
  return is_sanitizer_runtime(found.dli_fname) && next_definer(found.dli_fbase, name) == own.dli_fbase;
}

__attribute__((constructor)) void check_precedence() {
  // Loaded into a program that does not link it (no machine program): nothing to check.
  if (dlsym(RTLD_DEFAULT, "GetProcAddress") == nullptr) return;
  bool ours = defined_here("getaddrinfo");
  if (void* curl = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD)) {
    dlclose(curl);
    ours = ours && defined_here("curl_easy_init");
  }
  if (!ours) {
    std::fputs("kqwin32: this program must link libkqwin32 ahead of the C library and libcurl\n", stderr);
    std::abort();
  }
}

}  // namespace
