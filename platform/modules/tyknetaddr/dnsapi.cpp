// The library's resolver: the machine's name resolution (numeric names, localhost, the
// hosts file, the image's DNS servers). The image can make init fail with a Win32 error
// ("network": {"netaddr_init_error": n}), as a library that cannot start would.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>

#include "kq/machine/machine.h"
#include "kq/machine/names.h"
#include "kq/machine/text.h"
#include "tyk/netaddr.h"

namespace {

std::atomic<int> g_users{0};

void append(const kq::machine::names::Answer& answer, uint16_t type, uint16_t family,
            std::vector<ip::dnsapi_address>& out) {
  const size_t size = family == AF_INET ? 4 : 16;
  for (const auto& record : answer.records) {
    if (record.type != type || record.data.size() != size) continue;
    ip::dnsapi_address address;
    address.family = family;
    std::memcpy(address.bytes, record.data.data(), size);
    out.push_back(address);
  }
}

}  // namespace

int32_t ip_dnsapi_init() {
  if (!kq::machine::existing_root().empty()) {
    const Json::Value error = kq::machine::meta_json("image.network")["netaddr_init_error"];
    if (error.isIntegral() && error.asInt64() != 0) return static_cast<int32_t>(error.asInt64());
  }
  ++g_users;
  return 0;
}

int32_t ip_dnsapi_addresses_from_name(const wchar_t* host, std::vector<ip::dnsapi_address>* out, uint32_t, uint32_t) {
  if (!host || !out) return ERROR_INVALID_PARAMETER;
  if (g_users.load() <= 0) return ERROR_NOT_READY;
  namespace names = kq::machine::names;
  const std::string name = kq::text::to_utf8(host);
  const names::Answer v4 = names::resolve(name, names::kTypeA);
  const names::Answer v6 = names::resolve(name, names::kTypeAaaa);
  const size_t before = out->size();
  append(v4, names::kTypeA, AF_INET, *out);
  append(v6, names::kTypeAaaa, AF_INET6, *out);
  if (out->size() > before) return 0;
  return v4.status != names::kOk ? v4.status : v6.status != names::kOk ? v6.status : names::kNoRecords;
}

void ip_dnsapi_free() {
  int users = g_users.load();
  while (users > 0 && !g_users.compare_exchange_weak(users, users - 1)) {
  }
}
