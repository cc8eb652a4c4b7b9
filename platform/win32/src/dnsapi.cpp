// The DNS API and InetNtopW over the machine's name resolution (kq/machine/names.h).
#include <arpa/inet.h>
// Winsock's address families and sizes have other values than the host's.
#undef AF_UNSPEC
#undef AF_INET
#undef AF_INET6
#undef INET_ADDRSTRLEN
#undef INET6_ADDRSTRLEN
#include <windns.h>
#include <ws2tcpip.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "internal.h"
#include "kq/machine/names.h"
#include "kq/machine/text.h"

namespace names = kq::machine::names;
using namespace kq::win32;

namespace {

// The fields both record layouts share, and an address's data: false for other types.
template <class Record, class Char>
bool fill_record(Record* record, const names::Record& from, Char* owner, DNS_CHARSET charset) {
  record->pName = owner;
  record->wType = from.type;
  record->Flags.S.Section = DnsSectionAnswer;
  record->Flags.S.CharSet = charset;
  record->dwTtl = from.ttl;
  if (from.type == names::kTypeA) {
    std::memcpy(&record->Data.A.IpAddress, from.data.data(), 4);
    record->wDataLength = sizeof(DNS_A_DATA);
    return true;
  }
  if (from.type == names::kTypeAaaa) {
    std::memcpy(record->Data.AAAA.Ip6Address.IP6Byte, from.data.data(), 16);
    record->wDataLength = sizeof(DNS_AAAA_DATA);
    return true;
  }
  return false;
}

// One block per A, AAAA or CNAME record with wide texts: the record, then its owner name
// and a CNAME's target.
PDNS_RECORD make_record(const names::Record& from) {
  const std::wstring owner = kq::text::from_utf8(from.name);
  const std::wstring target = from.type == names::kTypeCname ? kq::text::from_utf8(from.data) : std::wstring();
  const size_t size = sizeof(DNS_RECORD) + (owner.size() + 1 + target.size() + 1) * sizeof(WCHAR);
  auto* record = static_cast<PDNS_RECORD>(std::calloc(1, size));
  if (!record) return nullptr;
  auto* text = reinterpret_cast<WCHAR*>(record + 1);
  std::wmemcpy(text, owner.c_str(), owner.size() + 1);
  if (!fill_record(record, from, text, DnsCharSetUnicode)) {
    WCHAR* host = text + owner.size() + 1;
    std::wmemcpy(host, target.c_str(), target.size() + 1);
    record->Data.CNAME.pNameHost = host;
    record->wDataLength = sizeof(DNS_PTR_DATAW);
  }
  return record;
}

// One block per record with UTF-8 texts: the record, the TXT string pointers past the
// first, then the owner name, a CNAME's or SRV's target and the TXT strings.
PDNS_RECORDA make_record_utf8(const names::Record& from) {
  const bool has_target = from.type == names::kTypeCname || from.type == names::kTypeSrv;
  const size_t extra_slots = from.strings.size() > 1 ? from.strings.size() - 1 : 0;
  size_t size = sizeof(DNS_RECORDA) + extra_slots * sizeof(PSTR) + from.name.size() + 1;
  if (has_target) size += from.data.size() + 1;
  for (const auto& text : from.strings) size += text.size() + 1;
  auto* record = static_cast<PDNS_RECORDA>(std::calloc(1, size));
  if (!record) return nullptr;
  char* text = reinterpret_cast<char*>(record + 1) + extra_slots * sizeof(PSTR);
  auto put = [&text](const std::string& value) {
    char* at = text;
    std::memcpy(at, value.c_str(), value.size() + 1);
    text += value.size() + 1;
    return at;
  };
  if (fill_record(record, from, put(from.name), DnsCharSetUtf8)) {
  } else if (from.type == names::kTypeCname) {
    record->Data.CNAME.pNameHost = put(from.data);
    record->wDataLength = sizeof(DNS_PTR_DATAA);
  } else if (from.type == names::kTypeSrv) {
    record->Data.SRV.pNameTarget = put(from.data);
    record->Data.SRV.wPriority = from.priority;
    record->Data.SRV.wWeight = from.weight;
    record->Data.SRV.wPort = from.port;
    record->wDataLength = sizeof(DNS_SRV_DATAA);
  } else {
    record->Data.TXT.dwStringCount = static_cast<DWORD>(from.strings.size());
    // The array runs on past the record into the block's slots.
    PSTR* slots = record->Data.TXT.pStringArray;
    for (size_t i = 0; i < from.strings.size(); ++i) slots[i] = put(from.strings[i]);
    record->wDataLength = static_cast<WORD>(sizeof(DNS_TXT_DATAA) + extra_slots * sizeof(PSTR));
  }
  return record;
}

void free_list(PDNS_RECORD list) {
  while (list) {
    PDNS_RECORD next = list->pNext;
    std::free(list);
    list = next;
  }
}

// The records `make` can build, in order, in `list` (null when there are none); false when
// a block cannot be allocated.
template <class Record>
bool make_list_of(const std::vector<names::Record>& records, Record* (*make)(const names::Record&),
                  bool (*takes)(uint16_t type), Record** list) {
  Record* head = nullptr;
  Record** tail = &head;
  for (const auto& r : records) {
    if (!takes(r.type)) continue;
    Record* record = make(r);
    if (!record) {
      free_list(reinterpret_cast<PDNS_RECORD>(head));
      return false;
    }
    *tail = record;
    tail = &record->pNext;
  }
  *list = head;
  return true;
}

bool make_list(const std::vector<names::Record>& records, PDNS_RECORD* list) {
  return make_list_of<DNS_RECORD>(
      records, &make_record,
      [](uint16_t type) { return type == names::kTypeA || type == names::kTypeAaaa || type == names::kTypeCname; },
      list);
}

bool make_list_utf8(const std::vector<names::Record>& records, PDNS_RECORDA* list) {
  return make_list_of<DNS_RECORDA>(records, &make_record_utf8, [](uint16_t) { return true; }, list);
}

// A query under way. Its routine runs once: with the answer, or with ERROR_CANCELLED
// when the cancel came first; the other outcome is dropped.
struct PendingQuery {
  PDNS_QUERY_COMPLETION_ROUTINE routine;
  PVOID context;
  PDNS_QUERY_RESULT result;
  std::atomic<bool> done{false};
};

std::mutex g_pending_lock;
std::map<uint64_t, std::shared_ptr<PendingQuery>> g_pending;
std::atomic<uint64_t> g_next_id{1};

// The records of an answer as a list; a success without a record of the list's types is
// none (DNS_INFO_NO_RECORDS), never success with an empty list.
template <class Record>
DNS_STATUS list_of(const names::Answer& answer, bool (*make)(const std::vector<names::Record>&, Record**),
                   Record** list) {
  *list = nullptr;
  if (answer.status != 0) return answer.status;
  if (!make(answer.records, list)) return ERROR_NOT_ENOUGH_MEMORY;
  return *list ? ERROR_SUCCESS : DNS_INFO_NO_RECORDS;
}

void fill(PDNS_QUERY_RESULT result, const names::Answer& answer) {
  result->QueryStatus = list_of(answer, &make_list, &result->pQueryRecords);
}

void complete(uint64_t id, const std::shared_ptr<PendingQuery>& query, const names::Answer& answer) {
  if (query->done.exchange(true)) return;
  {
    std::lock_guard hold(g_pending_lock);
    g_pending.erase(id);
  }
  fill(query->result, answer);
  query->routine(query->context, query->result);
}

}  // namespace

extern "C" {

DNS_STATUS WINAPI DnsQueryEx(PDNS_QUERY_REQUEST request, PDNS_QUERY_RESULT result, PDNS_QUERY_CANCEL cancel) {
  if (!request || !result || request->Version != DNS_QUERY_REQUEST_VERSION1 ||
      result->Version != DNS_QUERY_RESULTS_VERSION1 || !request->QueryName || request->pDnsServerList ||
      request->InterfaceIndex != 0)
    return ERROR_INVALID_PARAMETER;
  const std::string name = kq::text::to_utf8(request->QueryName);
  const WORD type = request->QueryType;
  result->pQueryRecords = nullptr;
  try {
    if (auto local = names::answer_locally(name, type)) {
      fill(result, *local);
      return result->QueryStatus;
    }
    const std::vector<names::Server> servers = names::dns_servers();
    if (servers.empty()) {
      result->QueryStatus = DNS_ERROR_NO_DNS_SERVERS;
      return DNS_ERROR_NO_DNS_SERVERS;
    }
    if (!request->pQueryCompletionCallback) {
      fill(result, names::ask_servers(name, type, servers));
      return result->QueryStatus;
    }
    auto query = std::make_shared<PendingQuery>();
    query->routine = request->pQueryCompletionCallback;
    query->context = request->pQueryContext;
    query->result = result;
    const uint64_t id = g_next_id.fetch_add(1);
    {
      std::lock_guard hold(g_pending_lock);
      g_pending[id] = query;
    }
    if (cancel) {
      std::memset(cancel->Reserved, 0, sizeof cancel->Reserved);
      std::memcpy(cancel->Reserved, &id, sizeof id);
    }
    // The query may outlive its caller's use of the machine: it takes what it needs.
    std::thread([id, query, name, type, servers] {
      names::Answer answer;
      try {
        answer = names::ask_servers(name, type, servers);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "DnsQueryEx exception: %s\n", e.what());
        answer.status = ERROR_GEN_FAILURE;
      }
      complete(id, query, answer);
    }).detach();
    return DNS_REQUEST_PENDING;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "DnsQueryEx exception: %s\n", e.what());
    return ERROR_GEN_FAILURE;
  }
}

DNS_STATUS WINAPI DnsCancelQuery(PDNS_QUERY_CANCEL cancel) {
  if (!cancel) return ERROR_INVALID_PARAMETER;
  uint64_t id = 0;
  std::memcpy(&id, cancel->Reserved, sizeof id);
  std::shared_ptr<PendingQuery> query;
  {
    std::lock_guard hold(g_pending_lock);
    auto at = g_pending.find(id);
    if (at == g_pending.end()) return ERROR_INVALID_PARAMETER;
    query = at->second;
  }
  // The routine runs on another thread, as Windows runs it.
  std::thread([id, query] { complete(id, query, names::Answer{ERROR_CANCELLED, {}}); }).detach();
  return ERROR_SUCCESS;
}

DNS_STATUS WINAPI DnsQuery_W(PCWSTR name, WORD type, DWORD, PVOID, PDNS_RECORD* records, PVOID*) {
  if (!name || !records) return ERROR_INVALID_PARAMETER;
  *records = nullptr;
  try {
    return list_of(names::resolve(kq::text::to_utf8(name), type), &make_list, records);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "DnsQuery_W exception: %s\n", e.what());
    return ERROR_GEN_FAILURE;
  }
}

DNS_STATUS WINAPI DnsQuery_UTF8(PCSTR name, WORD type, DWORD, PVOID, PDNS_RECORD* records, PVOID*) {
  if (!name || !records) return ERROR_INVALID_PARAMETER;
  *records = nullptr;
  try {
    return list_of(names::resolve(name, type), &make_list_utf8, reinterpret_cast<PDNS_RECORDA*>(records));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "DnsQuery_UTF8 exception: %s\n", e.what());
    return ERROR_GEN_FAILURE;
  }
}

VOID WINAPI DnsFree(PVOID data, DNS_FREE_TYPE type) {
  if (type == DnsFreeRecordList) free_list(static_cast<PDNS_RECORD>(data));
  else std::free(data);
}

PCWSTR WSAAPI InetNtopW(INT family, const VOID* address, PWSTR buffer, size_t size) {
  int host_family;
  if (family == AF_INET) host_family = PF_INET;
  else if (family == AF_INET6) host_family = PF_INET6;
  else return fail(WSAEAFNOSUPPORT, static_cast<PCWSTR>(nullptr));
  char text[INET6_ADDRSTRLEN];
  if (!address || !buffer || !inet_ntop(host_family, address, text, sizeof text))
    return fail(ERROR_INVALID_PARAMETER, static_cast<PCWSTR>(nullptr));
  const size_t length = std::strlen(text);
  if (size < length + 1) return fail(ERROR_INVALID_PARAMETER, static_cast<PCWSTR>(nullptr));
  for (size_t i = 0; i <= length; ++i) buffer[i] = static_cast<WCHAR>(text[i]);
  return buffer;
}

INT WSAAPI InetPtonW(INT family, PCWSTR text, PVOID address) {
  int host_family;
  if (family == AF_INET) host_family = PF_INET;
  else if (family == AF_INET6) host_family = PF_INET6;
  else return fail(WSAEAFNOSUPPORT, -1);
  if (!text || !address) return fail(ERROR_INVALID_PARAMETER, -1);
  return inet_pton(host_family, kq::text::to_utf8(text).c_str(), address) == 1 ? 1 : 0;
}

}  // extern "C"
