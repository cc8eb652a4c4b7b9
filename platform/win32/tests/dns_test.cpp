// The DNS API and the host resolver's hook over the machine's name resolution, against
// the loopback DNS server of the test kit.
#include <netdb.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#undef AF_UNSPEC
#undef AF_INET
#undef AF_INET6
#undef INET_ADDRSTRLEN
#undef INET6_ADDRSTRLEN
#include <windows.h>
#include <windns.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "kq/testing/event.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/net/dns_server.h"
#include "kq/testing/net/http_server.h"

namespace {

using kq::testing::json;

// A record list as text: "A 1.2.3.4", "AAAA ::1", "CNAME target".
std::vector<std::string> texts(PDNS_RECORD records) {
  // Follows pNext from the head, so a null head gives an empty vector. That is how a failed query
  // compares equal to an expected {}.
  std::vector<std::string> out;
  for (PDNS_RECORD r = records; r; r = r->pNext) {
    // Starts empty so that a CNAME, whose text comes from pNameHost instead, leaves no stray
    // characters. 64 wide characters hold any IPv6 text.
    wchar_t address[64] = L"";
    if (r->wType == DNS_TYPE_A) InetNtopW(AF_INET, &r->Data.A.IpAddress, address, 64);
    else if (r->wType == DNS_TYPE_AAAA) InetNtopW(AF_INET6, &r->Data.AAAA.Ip6Address, address, 64);
    // Narrows by casting each wchar_t to char, which keeps ASCII addresses and names unchanged.
    std::wstring data = r->wType == DNS_TYPE_CNAME ? r->Data.CNAME.pNameHost : address;
    const char* kind = r->wType == DNS_TYPE_A ? "A " : r->wType == DNS_TYPE_AAAA ? "AAAA " : "CNAME ";
    out.push_back(kind + std::string(data.begin(), data.end()));
  }
  return out;
}

// One expectation: the name and type asked, the status expected, and the record texts in the order
// DnsQuery returns them.
struct QueryCase {
  const wchar_t* name;
  WORD type;
  DNS_STATUS status;
  std::vector<std::string> records;
};

// Filled by query(); -1 in a status field means the call never set it.
struct Outcome {
  DNS_STATUS returned = -1;  // what DnsQueryEx returned
  DNS_STATUS status = -1;    // the query's final status
  std::vector<std::string> records;
  // Set only when DnsQueryEx returned DNS_REQUEST_PENDING and the completion routine then
  // signalled.
  bool routine_ran = false;
  // Id of the thread the routine ran on, compared against the test thread's id.
  DWORD routine_thread = 0;
};

// Reaches on_done through pQueryContext. It lives on query()'s stack, so query() must wait on
// `done` before it returns.
struct Pending {
  kq::testing::Event done;
  DWORD thread = 0;
};

// The result pointer is not read here, because the caller's DNS_QUERY_RESULT is filled for query()
// to read. The thread id is stored before the event is set, so the waiter sees it written.
VOID WINAPI on_done(PVOID context, PDNS_QUERY_RESULT) {
  auto* pending = static_cast<Pending*>(context);
  pending->thread = GetCurrentThreadId();
  pending->done.set();
}

class Dns : public kq::testing::MachineTest {
 protected:
  kq::testing::net::DnsServer dns;  // before the machine, which names it

  // The network settings name just this server's address, so every lookup the machine cannot
  // answer itself goes to the loopback server.
  Json::Value image_overrides() const override {
    return json(R"({"network": {"dns_servers": [")" + dns.address() + R"("]}})");
  }
  // Replaces the machine's hosts file. Lines are CRLF-ended and may carry comments and several
  // names.
  void hosts(const std::string& lines) const { write_file(L"C:\\Windows\\System32\\drivers\\etc\\hosts", lines); }

  // DnsQueryEx with a completion routine, waited for; `cancel_after_start` cancels it.
  Outcome query(const wchar_t* name, WORD type, bool cancel_after_start = false) {
    // Must outlive the asynchronous query. The wait below keeps it alive until the routine has
    // run.
    Pending pending;
    DNS_QUERY_REQUEST request{};
    request.Version = DNS_QUERY_REQUEST_VERSION1;
    request.QueryName = name;
    request.QueryType = type;
    request.pQueryCompletionCallback = &on_done;
    request.pQueryContext = &pending;
    DNS_QUERY_RESULT result{};
    result.Version = DNS_QUERY_RESULTS_VERSION1;
    // Filled by DnsQueryEx; DnsCancelQuery needs this handle to name the query.
    DNS_QUERY_CANCEL cancel{};
    Outcome outcome;
    outcome.returned = DnsQueryEx(&request, &result, &cancel);
    // Answers from hosts, localhost or numeric names come back at once with their status and never
    // call the routine, so nothing is waited for.
    if (outcome.returned == DNS_REQUEST_PENDING) {
      if (cancel_after_start) {
        // Cancelling while the server still delays its answer must succeed.
        EXPECT_EQ(DnsCancelQuery(&cancel), ERROR_SUCCESS);
      }
      // Waits even after a cancel, because a cancelled query still completes through the routine,
      // with ERROR_CANCELLED.
      EXPECT_TRUE(pending.done.wait());
      outcome.routine_ran = true;
      outcome.routine_thread = pending.thread;
      if (cancel_after_start) {
        // A second cancel, after completion, is refused.
        EXPECT_EQ(DnsCancelQuery(&cancel), ERROR_INVALID_PARAMETER) << "already completed";
      }
    }
    // Read only after the routine ran, since on the pending path another thread fills `result`.
    outcome.status = result.QueryStatus;
    outcome.records = texts(result.pQueryRecords);
    // texts() has already copied the records, so Outcome keeps no pointer into the freed list.
    DnsFree(result.pQueryRecords, DnsFreeRecordList);
    return outcome;
  }
};

TEST_F(Dns, TheMachineAnswersNumericNamesLocalhostAndTheHostsFileAtOnce) {
  hosts("127.0.0.5 files.kit.test # a comment\r\n::1 files.kit.test\r\n127.0.0.6 FILES.kit.test other\r\n");
  // Every case is answered on the machine, so the returned status equals the final one. `other`
  // has only an IPv4 line, so AAAA gives DNS_INFO_NO_RECORDS. The trailing dot in
  // "files.kit.test." still matches.
  const QueryCase cases[] = {
      {L"10.1.2.3", DNS_TYPE_A, 0, {"A 10.1.2.3"}},
      {L"localhost", DNS_TYPE_A, 0, {"A 127.0.0.1"}},
      {L"LocalHost", DNS_TYPE_AAAA, 0, {"AAAA ::1"}},
      {L"files.kit.test", DNS_TYPE_A, 0, {"A 127.0.0.5", "A 127.0.0.6"}},
      {L"files.kit.test.", DNS_TYPE_AAAA, 0, {"AAAA ::1"}},
      {L"other", DNS_TYPE_AAAA, DNS_INFO_NO_RECORDS, {}},
  };
  for (const auto& c : cases) {
    Outcome o = query(c.name, c.type);
    EXPECT_EQ(o.returned, c.status) << std::string(c.name, c.name + wcslen(c.name));
    EXPECT_EQ(o.status, c.status);
    // The synchronous path must not also call the routine.
    EXPECT_FALSE(o.routine_ran);
    EXPECT_EQ(o.records, c.records);
  }
  EXPECT_TRUE(dns.queries().empty()) << "no name here needs a DNS server";
}

// Each of these names goes to the server, so every query goes pending and the test checks which
// thread completes it.
TEST_F(Dns, OtherNamesAreAskedOfTheImagesServerAndCompleteOnAnotherThread) {
  dns.add_a("www.kit.test", "127.0.0.7");
  dns.add_a("www.kit.test", "127.0.0.8");
  dns.add_aaaa("www.kit.test", "::1");
  // The CNAME points at a name the server does not serve, so following it finds no A record.
  dns.add_cname("alias.kit.test", "elsewhere.invalid");
  dns.add_empty("empty.kit.test");
  // alias.kit.test has no address at the end of its alias, so it gives DNS_INFO_NO_RECORDS. An
  // unknown name gives the NXDOMAIN code, and "WWW" still matches "www".
  const QueryCase cases[] = {
      {L"www.kit.test", DNS_TYPE_A, 0, {"A 127.0.0.7", "A 127.0.0.8"}},
      {L"WWW.kit.test", DNS_TYPE_AAAA, 0, {"AAAA ::1"}},
      {L"alias.kit.test", DNS_TYPE_A, DNS_INFO_NO_RECORDS, {}},
      {L"missing.kit.test", DNS_TYPE_A, DNS_ERROR_RCODE_NAME_ERROR, {}},
      {L"empty.kit.test", DNS_TYPE_A, DNS_INFO_NO_RECORDS, {}},
  };
  for (const auto& c : cases) {
    Outcome o = query(c.name, c.type);
    EXPECT_EQ(o.returned, DNS_REQUEST_PENDING);
    EXPECT_TRUE(o.routine_ran);
    // Completion must come from a worker thread, not from the thread that asked.
    EXPECT_NE(o.routine_thread, GetCurrentThreadId());
    EXPECT_EQ(o.status, c.status) << std::string(c.name, c.name + wcslen(c.name));
    EXPECT_EQ(o.records, c.records);
  }
  ASSERT_EQ(dns.queries().size(), 5u);
  EXPECT_EQ(dns.queries()[1].name, "www.kit.test");
  EXPECT_EQ(dns.queries()[1].type, DNS_TYPE_AAAA);

  PDNS_RECORD records = nullptr;
  // The synchronous call takes the same server path and returns the same two records.
  EXPECT_EQ(DnsQuery_W(L"www.kit.test", DNS_TYPE_A, DNS_QUERY_STANDARD, nullptr, &records, nullptr), 0);
  EXPECT_EQ(texts(records), (std::vector<std::string>{"A 127.0.0.7", "A 127.0.0.8"}));
  DnsFree(records, DnsFreeRecordList);
  EXPECT_EQ(DnsQuery_W(L"missing.kit.test", DNS_TYPE_A, DNS_QUERY_STANDARD, nullptr, &records, nullptr),
            DNS_ERROR_RCODE_NAME_ERROR);
  // On failure the output list stays null.
  EXPECT_EQ(records, nullptr);
}

TEST_F(Dns, ACancelledQueryCompletesWithErrorCancelledAndTheLateAnswerIsDropped) {
  dns.add_a("late.kit.test", "127.0.0.9");
  // The delay keeps the query pending long enough for query() to cancel it.
  dns.delay("late.kit.test", std::chrono::milliseconds(1500));
  Outcome o = query(L"late.kit.test", DNS_TYPE_A, /*cancel_after_start=*/true);
  EXPECT_EQ(o.returned, DNS_REQUEST_PENDING);
  EXPECT_EQ(o.status, ERROR_CANCELLED);
  EXPECT_TRUE(o.records.empty());
  // The answer that comes later reaches nobody; the next query is answered as usual.
  dns.delay("late.kit.test", std::chrono::milliseconds(0));
  EXPECT_EQ(query(L"late.kit.test", DNS_TYPE_A).records, std::vector<std::string>{"A 127.0.0.9"});
}

// The calling thread's processor time.
std::chrono::nanoseconds thread_time() {
  // CLOCK_THREAD_CPUTIME_ID counts only this thread's processor time, so time spent waiting on the
  // server is not charged to the bounds below.
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // Sums both parts; for example {2, 500} gives 2000000500 ns.
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// An answer of `links` CNAME records leading from `asked` to an A record, given last link
// first, the targets spelled in upper case: the records, and DnsQuery's texts of them.
struct Chain {
  // In the order the server sends them: the A record first, then the CNAMEs from the last link
  // back to the asked name.
  std::vector<kq::testing::net::DnsServer::Record> records;
  // What DnsQuery_W is expected to return: the same order, with targets in upper case.
  std::vector<std::string> texts;
};
Chain chain_of(const std::string& asked, int links, const std::string& suffix) {
  // name(0) is the asked name, and name(i) is i followed by the suffix. For "c.t" with ".t" the
  // names run c.t, 1.t, 2.t, and so on.
  const auto name = [&](int i) { return i == 0 ? asked : std::to_string(i) + suffix; };
  const auto upper = [](std::string text) {
    // Goes through unsigned char because toupper on a negative char is undefined.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  Chain chain;
  // For links = 2 and asked "x" with suffix ".s" this gives {2.s A}, {1.s CNAME 2.S} and {x CNAME
  // 1.S}.
  chain.records.push_back({name(links), DNS_TYPE_A, "127.0.0.22"});
  chain.texts.push_back("A 127.0.0.22");
  for (int i = links - 1; i >= 0; --i) {
    chain.records.push_back({name(i), DNS_TYPE_CNAME, upper(name(i + 1))});
    chain.texts.push_back("CNAME " + upper(name(i + 1)));
  }
  return chain;
}

// Answers the client must not take as they come, with the codes Windows's client gives:
// DnsQuery_W's status and records, and GetAddrInfoExW's code for IPv4. Each answers within
// a bound of processor time, however its records are ordered.
TEST_F(Dns, AnswersTheClientMustNotTakeAsTheyComeGetWindowsCodes) {
  using kq::testing::net::DnsServer;
  // CNAME links followed at most from the asked name.
  constexpr int kMostAliases = 16;
  // Sixteen links, exactly the limit, must resolve in full. Seventeen must give no records.
  const Chain longest_chain = chain_of("sixteen.kit.test", kMostAliases, ".sixteen.kit.test");
  const Chain one_too_many = chain_of("seventeen.kit.test", kMostAliases + 1, ".seventeen.kit.test");
  // Short names, so that 2,000 links fit one datagram.
  const Chain hostile_chain = chain_of("c.t", 2000, ".t");
  // Used as the record class in answer_with. An answer outside the asked class must be ignored.
  constexpr uint16_t kChaos = 3;
  // 63 characters is the longest label allowed. A 64-character label must be refused before any
  // query is sent.
  const std::string label63(63, 'a'), label64(64, 'a');
  // 253 characters are 255 bytes in a message, the most it carries.
  const std::string longest = std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd') + "." +
                              std::string(61, 'e');
  struct Case {
    std::string name;
    // Adds this case's names to the shared server just before the case is asked.
    std::function<void(DnsServer&)> serve;
    DNS_STATUS status;
    std::vector<std::string> records;
    INT wsa;  // -1: not asked (another record type)
    // Only the `typed` case overrides it.
    WORD type = DNS_TYPE_A;
  };
  const Case cases[] = {
      {"loop.kit.test",
       [](DnsServer& s) {
         s.add_a("loop.kit.test", "127.0.0.9");
         // A compression pointer that loops back must end parsing with DNS_ERROR_BAD_PACKET rather
         // than spin, within the time bound.
         s.damage("loop.kit.test", DnsServer::Damage::PointerLoop);
       },
       DNS_ERROR_BAD_PACKET, {}, WSAHOST_NOT_FOUND},
      {"past.kit.test",
       [](DnsServer& s) {
         s.add_a("past.kit.test", "127.0.0.9");
         // A name pointer that points past the end of the message.
         s.damage("past.kit.test", DnsServer::Damage::PointerPastEnd);
       },
       DNS_ERROR_BAD_PACKET, {}, WSAHOST_NOT_FOUND},
      {"short.kit.test",
       [](DnsServer& s) {
         s.add_a("short.kit.test", "127.0.0.9");
         // A record whose address data is shorter than an IPv4 address.
         s.damage("short.kit.test", DnsServer::Damage::ShortAddress);
       },
       DNS_ERROR_BAD_PACKET, {}, WSAHOST_NOT_FOUND},
      {label63 + ".kit.test", [&](DnsServer& s) { s.add_a(label63 + ".kit.test", "127.0.0.10"); }, 0,
       {"A 127.0.0.10"}, 0},
      {label64 + ".kit.test", [&](DnsServer& s) { s.add_a(label64 + ".kit.test", "127.0.0.10"); },
       DNS_ERROR_INVALID_NAME, {}, WSAHOST_NOT_FOUND},
      {longest, [&](DnsServer& s) { s.add_a(longest, "127.0.0.11"); }, 0, {"A 127.0.0.11"}, 0},
      {longest + "e", [](DnsServer&) {}, DNS_ERROR_INVALID_NAME, {}, WSAHOST_NOT_FOUND},
      {longest + "eee", [](DnsServer&) {}, DNS_ERROR_INVALID_NAME, {}, WSAHOST_NOT_FOUND},
      {"failing.kit.test", [](DnsServer& s) { s.rcode("failing.kit.test", 2); }, DNS_ERROR_RCODE_SERVER_FAILURE, {},
       WSATRY_AGAIN},
      {"notimp.kit.test", [](DnsServer& s) { s.rcode("notimp.kit.test", 4); }, DNS_ERROR_RCODE_NOT_IMPLEMENTED, {},
       WSANO_RECOVERY},
      {"refused.kit.test", [](DnsServer& s) { s.rcode("refused.kit.test", 5); }, DNS_ERROR_RCODE_REFUSED, {},
       WSANO_RECOVERY},
      {"owner.kit.test", [](DnsServer& s) { s.add_foreign_a("owner.kit.test", "evil.example", "6.6.6.6"); },
       DNS_INFO_NO_RECORDS, {}, WSANO_DATA},
      {"mixed.kit.test",
       [](DnsServer& s) {
         s.add_a("mixed.kit.test", "127.0.0.12");
         s.add_foreign_a("mixed.kit.test", "evil.example", "6.6.6.6");
       },
       0, {"A 127.0.0.12"}, 0},
      {"chain.kit.test",
       [](DnsServer& s) {
         s.add_cname("chain.kit.test", "END.kit.test");
         // The alias target is spelled END while the A record is served for "end". The chain must
         // still match across case, and the CNAME stays in the answer.
         s.add_a("end.kit.test", "127.0.0.13");
       },
       0, {"CNAME END.kit.test", "A 127.0.0.13"}, 0},
      {"forged.kit.test",
       [](DnsServer& s) {
         s.add_a("forged.kit.test", "127.0.0.14");
         s.forge("forged.kit.test", "6.6.6.6");
       },
       0, {"A 127.0.0.14"}, 0},
      // Type 65 asked; a reply for type 97 is another question.
      {"typed.kit.test",
       [](DnsServer& s) {
         s.add_empty("typed.kit.test");
         s.forge("typed.kit.test", "6.6.6.6", DnsServer::Forgery::OtherType);
       },
       DNS_INFO_NO_RECORDS, {}, -1, 65},
      {"big.kit.test",
       [](DnsServer& s) {
         s.add_a("big.kit.test", "127.0.0.15");
         s.add_a("big.kit.test", "127.0.0.16");
         // Truncation makes the client ask again over TCP; the check after the loop confirms the
         // TCP query.
         s.truncate("big.kit.test");
       },
       0, {"A 127.0.0.15", "A 127.0.0.16"}, 0},
      // Asked with a trailing dot and in another case than the answer spells it.
      {"Sixteen.KIT.test.", [&](DnsServer& s) { s.answer_with("sixteen.kit.test", longest_chain.records); }, 0,
       longest_chain.texts, 0},
      {"seventeen.kit.test", [&](DnsServer& s) { s.answer_with("seventeen.kit.test", one_too_many.records); },
       DNS_INFO_NO_RECORDS, {}, WSANO_DATA},
      {"c.t", [&](DnsServer& s) { s.answer_with("c.t", hostile_chain.records); }, DNS_INFO_NO_RECORDS, {},
       WSANO_DATA},
      {"cycle.kit.test",
       [](DnsServer& s) {
         // Two aliases that point at each other, with an A record on one of them, must give no
         // records at all.
         s.answer_with("cycle.kit.test", {{"cycle.kit.test", DNS_TYPE_CNAME, "back.kit.test"},
                                          {"back.kit.test", DNS_TYPE_CNAME, "CYCLE.kit.test"},
                                          {"back.kit.test", DNS_TYPE_A, "127.0.0.21"}});
       },
       DNS_INFO_NO_RECORDS, {}, WSANO_DATA},
      {"lone.kit.test",
       [](DnsServer& s) { s.answer_with("lone.kit.test", {{"lone.kit.test", DNS_TYPE_CNAME, "target.kit.test"}}); },
       DNS_INFO_NO_RECORDS, {}, WSANO_DATA},
      {"six.kit.test", [](DnsServer& s) { s.answer_with("six.kit.test", {{"six.kit.test", DNS_TYPE_AAAA, "::1"}}); },
       DNS_INFO_NO_RECORDS, {}, WSANO_DATA},
      {"chaos.kit.test",
       [&](DnsServer& s) { s.answer_with("chaos.kit.test", {{"chaos.kit.test", DNS_TYPE_A, "127.0.0.23", kChaos}}); },
       DNS_INFO_NO_RECORDS, {}, WSANO_DATA},
      {"chaos-alias.kit.test",
       [&](DnsServer& s) {
         // An alias in another class must not lead the client to that record's address.
         s.answer_with("chaos-alias.kit.test", {{"chaos-alias.kit.test", DNS_TYPE_CNAME, "evil.example", kChaos},
                                                {"evil.example", DNS_TYPE_A, "6.6.6.6"}});
       },
       DNS_INFO_NO_RECORDS, {}, WSANO_DATA},
  };
  // The cases run in order against one server, and each adds only its own names, so they do not
  // disturb each other.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve(dns);
    const std::wstring name(c.name.begin(), c.name.end());
    PDNS_RECORD records = nullptr;
    // The 100 ms bound on processor time limits parsing work, such as the 2,000-link chain,
    // however the records are ordered.
    auto started = thread_time();
    EXPECT_EQ(DnsQuery_W(name.c_str(), c.type, DNS_QUERY_STANDARD, nullptr, &records, nullptr), c.status);
    EXPECT_LT(thread_time() - started, std::chrono::milliseconds(100));
    EXPECT_EQ(texts(records), c.records);
    DnsFree(records, DnsFreeRecordList);
    // Cases that asked another record type have no IPv4 lookup to check.
    if (c.wsa < 0) continue;
    ADDRINFOEXW hints{};
    hints.ai_family = AF_INET;
    PADDRINFOEXW list = nullptr;
    started = thread_time();
    // AF_INET hints and port 80: the code compared is the one GetAddrInfoExW gives for an IPv4
    // lookup.
    EXPECT_EQ(GetAddrInfoExW(name.c_str(), L"80", NS_ALL, nullptr, &hints, &list, nullptr, nullptr, nullptr, nullptr),
              c.wsa);
    EXPECT_LT(thread_time() - started, std::chrono::milliseconds(100));
    FreeAddrInfoExW(list);
  }
  // The answer cut short was asked again over TCP; the names no message carries went to no server.
  bool over_tcp = false;
  for (const auto& q : dns.queries()) {
    // Records whether any query for the truncated name came over TCP.
    if (q.name == "big.kit.test") over_tcp = over_tcp || q.tcp;
    EXPECT_NE(q.name, label64 + ".kit.test");
    // Over-long names fail before a message is built, so no query logged is longer than the
    // 253-character name.
    EXPECT_LE(q.name.size(), longest.size()) << "asked: " << q.name;
  }
  EXPECT_TRUE(over_tcp);
}

// No image override, so the machine names no DNS server.
class DnsWithoutServers : public kq::testing::MachineTest {};

TEST_F(DnsWithoutServers, ANameTheMachineCannotAnswerFailsAtOnce) {
  PDNS_RECORD records = nullptr;
  // Fails at once, without a pending state.
  EXPECT_EQ(DnsQuery_W(L"www.kit.test", DNS_TYPE_A, DNS_QUERY_STANDARD, nullptr, &records, nullptr),
            DNS_ERROR_NO_DNS_SERVERS);
  DNS_QUERY_REQUEST request{};
  request.Version = DNS_QUERY_REQUEST_VERSION1;
  request.QueryName = L"www.kit.test";
  request.QueryType = DNS_TYPE_A;
  DNS_QUERY_RESULT result{};
  result.Version = DNS_QUERY_RESULTS_VERSION1;
  // With no cancel handle and no routine the call is synchronous, and the failure is also copied
  // into QueryStatus.
  EXPECT_EQ(DnsQueryEx(&request, &result, nullptr), DNS_ERROR_NO_DNS_SERVERS);
  EXPECT_EQ(result.QueryStatus, DNS_ERROR_NO_DNS_SERVERS);
  // An unknown request version is refused as an invalid parameter.
  request.Version = 2;
  EXPECT_EQ(DnsQueryEx(&request, &result, nullptr), ERROR_INVALID_PARAMETER);
}

TEST(InetNtop, TextOfAddressesAndItsFailures) {
  const BYTE v4[4] = {192, 0, 2, 33};
  BYTE mapped[16] = {};
  // The bytes 0xFF at offsets 10 and 11 make an IPv4-mapped address, which prints with a dotted
  // tail.
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 1, mapped[13] = 2, mapped[14] = 3, mapped[15] = 4;
  wchar_t text[64];
  EXPECT_STREQ(InetNtopW(AF_INET, v4, text, 64), L"192.0.2.33");
  EXPECT_STREQ(InetNtopW(AF_INET6, mapped, text, 64), L"::ffff:1.2.3.4");
  EXPECT_NE(InetNtopW(AF_INET, v4, text, 11), nullptr) << "10 characters and the terminator";
  // One character short of room for the text and its terminator.
  EXPECT_EQ(InetNtopW(AF_INET, v4, text, 10), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(InetNtopW(10, v4, text, 64), nullptr) << "the host's AF_INET6 is no Windows family";
  EXPECT_EQ(GetLastError(), DWORD(WSAEAFNOSUPPORT));

  BYTE back[16];
  EXPECT_EQ(InetPtonW(AF_INET, L"192.0.2.33", back), 1);
  EXPECT_EQ(std::memcmp(back, v4, 4), 0);
  EXPECT_EQ(InetPtonW(AF_INET6, L"::ffff:1.2.3.4", back), 1);
  EXPECT_EQ(std::memcmp(back, mapped, 16), 0);
  // Incomplete text for the family returns 0, not -1.
  EXPECT_EQ(InetPtonW(AF_INET, L"192.0.2", back), 0);
  EXPECT_EQ(InetPtonW(AF_INET6, L"1.2.3.4", back), 0);
  // An unknown family returns -1 and sets WSAEAFNOSUPPORT.
  EXPECT_EQ(InetPtonW(10, L"::1", back), -1);
  EXPECT_EQ(GetLastError(), DWORD(WSAEAFNOSUPPORT));
}

// The host library's lookups (libcurl's among them) answer from the machine too.
TEST_F(Dns, TheHostResolverAsksTheMachineNotTheHost) {
  hosts("127.0.0.5 files.kit.test\r\n");
  dns.add_aaaa("www.kit.test", "::1");
  dns.add_a("www.kit.test", "127.0.0.7");
  // Appends each result as numeric "host port" text. Family 0 means unspecified.
  auto lookup = [](const char* name, int family, std::vector<std::string>& found) {
    addrinfo hints{};
    hints.ai_family = family == 0 ? PF_UNSPEC : family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int status = getaddrinfo(name, "8080", &hints, &result);
    for (addrinfo* a = result; a; a = a->ai_next) {
      char host[64], port[8];
      getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
      found.push_back(std::string(host) + " " + port);
    }
    if (result) freeaddrinfo(result);
    return status;
  };
  std::vector<std::string> found;
  EXPECT_EQ(lookup("files.kit.test", 0, found), 0);
  EXPECT_EQ(lookup("www.kit.test", 0, found), 0);
  EXPECT_EQ(lookup("www.kit.test", PF_INET, found), 0);
  EXPECT_EQ(found, (std::vector<std::string>{"127.0.0.5 8080", "::1 8080", "127.0.0.7 8080", "127.0.0.7 8080"}));
  // An unknown name adds nothing to `found`.
  EXPECT_EQ(lookup("missing.kit.test", 0, found), EAI_NONAME);

  char own[256] = {};
  // One byte is kept back so the name stays terminated even if it is cut short.
  gethostname(own, sizeof own - 1);
  EXPECT_EQ(lookup(own, 0, found), EAI_NONAME) << "the host's own name is no name of the machine";

  // The canonical name is the one that ends the alias chain, whatever order its links came in.
  dns.answer_with("www2.kit.test", {{"end.kit.test", DNS_TYPE_A, "127.0.0.8"},
                                    {"mid.kit.test", DNS_TYPE_CNAME, "end.kit.test"},
                                    {"www2.kit.test", DNS_TYPE_CNAME, "mid.kit.test"}});
  addrinfo hints{};
  hints.ai_family = PF_INET;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  // With AI_CANONNAME the chain is followed from the asked name, so the canonical name does not
  // depend on record order.
  ASSERT_EQ(getaddrinfo("www2.kit.test", "80", &hints, &result), 0);
  ASSERT_NE(result->ai_canonname, nullptr);
  EXPECT_STREQ(result->ai_canonname, "end.kit.test");
  freeaddrinfo(result);
}

// The machine's names depend on the machine alone. With DNS servers named, another
// process's transfers (libcurl's lookups through the hook) open none of the host's
// resolver files, and the host's RES_OPTIONS and LOCALDOMAIN shape none of the queries:
// "no-aaaa" keeps no AAAA answer away, no search domain is added.
TEST_F(Dns, TransfersReadNothingOfTheHostsResolverConfiguration) {
  // Skipped when strace is missing, since the check depends on tracing file opens.
  if (std::system("command -v strace > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed (scripts/setup.sh installs it)";
  kq::testing::net::HttpServer server;
  server.route("/", kq::testing::net::Reply::text(200, "named"));
  dns.add_a("www.kit.test", "127.0.0.1");
  const std::string port = std::to_string(server.port());
  std::string urls = "http://www.kit.test:" + port + "/";
  // The IPv6 name is added only when the server also listens on IPv6.
  if (server.has_ipv6()) {
    dns.add_aaaa("six.kit.test", "::1");
    urls += " http://six.kit.test:" + port + "/";
  }
  const std::string trace = root() + "/opened.txt";
  // If the child honoured them, no-aaaa would drop the AAAA answer and LOCALDOMAIN would append
  // elsewhere.invalid. strace -f traces the child's threads and the processes it starts.
  const std::string command = "cd '" + bin_dir() + "' && KILNQUEST_MACHINE='" + root() +
                              "' RES_OPTIONS='no-aaaa ndots:9 attempts:1 timeout:1' LOCALDOMAIN=elsewhere.invalid "
                              "strace -f -qq -e trace=open,openat,openat2,creat -o '" + trace +
                              "' ./kq_name_fetch " + urls + " 2>&1";
  std::string output;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    // Reads the combined output until EOF. pclose then returns the child's exit status.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) output.append(buffer, n);
    EXPECT_EQ(pclose(p), 0) << output;
  }
  // A ptrace complaint means this host forbids tracing, so the test is skipped rather than failed.
  if (output.find("ptrace") != std::string::npos) GTEST_SKIP() << "this host refuses tracing: " << output;
  // One line per URL, each ending in the route's body.
  EXPECT_EQ(output, server.has_ipv6() ? "0 200 named\n0 200 named\n" : "0 200 named\n");

  const std::string opened = [&] {
    std::ifstream in(trace);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // The trace must show machine.db being opened; otherwise an absence of host files in it would
  // prove nothing.
  ASSERT_NE(opened.find("machine.db\""), std::string::npos) << "the trace holds the program's opens:\n" << opened;
  for (const char* file : {"/etc/resolv.conf", "/etc/host.conf", "/etc/hosts", "/etc/nsswitch.conf"})
    EXPECT_EQ(opened.find(std::string("\"") + file + "\""), std::string::npos) << file << " was opened:\n" << opened;
  std::vector<std::string> asked;
  // Tags AAAA questions so the IPv6 name can be checked by type.
  for (const auto& q : dns.queries()) asked.push_back(q.name + (q.type == DNS_TYPE_AAAA ? " AAAA" : ""));
  EXPECT_NE(std::find(asked.begin(), asked.end(), "www.kit.test"), asked.end());
  if (server.has_ipv6()) {
    EXPECT_NE(std::find(asked.begin(), asked.end(), "six.kit.test AAAA"), asked.end());
  }
  // No query carried the LOCALDOMAIN suffix.
  for (const std::string& name : asked) EXPECT_EQ(name.find("elsewhere"), std::string::npos) << name;
}

// The hook holds only where the stand-in comes first; a program where it would not
// stops before it could ask the host.
TEST_F(DnsWithoutServers, AProgramLinkingLibcurlAheadOfTheStandInStopsAtStart) {
  std::string output;
  // The program must exit nonzero and say why.
  EXPECT_NE(run_tool("misordered_program", &output), 0);
  EXPECT_NE(output.find("must link libkqwin32 ahead of the C library and libcurl"), std::string::npos) << output;
}

TEST_F(Dns, TheUtf8QueryAnswersServiceAndTextRecords) {
  dns.add_srv("_push._tcp.kit.test", 10, 60, 443, "p1.kit.test");
  dns.add_srv("_push._tcp.kit.test", 20, 0, 8443, "p2.kit.test");
  // The empty string in the middle must survive as its own element.
  dns.add_txt("conf.kit.test", {"a=1-2", "", "b=3-4"});
  dns.add_txt("conf.kit.test", {"c=5-6"});
  dns.add_a("www.kit.test", "127.0.0.7");

  PDNS_RECORD records = nullptr;
  ASSERT_EQ(DnsQuery_UTF8("_push._tcp.kit.test", DNS_TYPE_SRV, DNS_QUERY_STANDARD, nullptr, &records, nullptr), 0);
  std::vector<std::string> found;
  // DnsQuery_UTF8 returns narrow records, so the list is read as PDNS_RECORDA.
  for (auto* r = reinterpret_cast<PDNS_RECORDA>(records); r; r = r->pNext) {
    EXPECT_EQ(r->wType, DNS_TYPE_SRV);
    EXPECT_EQ(r->Flags.S.CharSet, static_cast<DWORD>(DnsCharSetUtf8));
    EXPECT_STREQ(r->pName, "_push._tcp.kit.test");
    found.push_back(std::string(r->Data.SRV.pNameTarget) + " " + std::to_string(r->Data.SRV.wPriority) + " " +
                    std::to_string(r->Data.SRV.wWeight) + " " + std::to_string(r->Data.SRV.wPort));
  }
  DnsFree(records, DnsFreeRecordList);
  EXPECT_EQ(found, (std::vector<std::string>{"p1.kit.test 10 60 443", "p2.kit.test 20 0 8443"}));

  ASSERT_EQ(DnsQuery_UTF8("conf.kit.test", DNS_TYPE_TEXT, DNS_QUERY_STANDARD, nullptr, &records, nullptr), 0);
  std::vector<std::vector<std::string>> texts;
  for (auto* r = reinterpret_cast<PDNS_RECORDA>(records); r; r = r->pNext) {
    texts.emplace_back();
    for (DWORD i = 0; i < r->Data.TXT.dwStringCount; ++i) texts.back().push_back(r->Data.TXT.pStringArray[i]);
  }
  DnsFree(records, DnsFreeRecordList);
  EXPECT_EQ(texts, (std::vector<std::vector<std::string>>{{"a=1-2", "", "b=3-4"}, {"c=5-6"}}));

  ASSERT_EQ(DnsQuery_UTF8("www.kit.test", DNS_TYPE_A, DNS_QUERY_STANDARD, nullptr, &records, nullptr), 0);
  EXPECT_EQ(reinterpret_cast<PDNS_RECORDA>(records)->Data.A.IpAddress, 0x0700007Fu);
  DnsFree(records, DnsFreeRecordList);

  EXPECT_EQ(DnsQuery_UTF8("missing.kit.test", DNS_TYPE_SRV, DNS_QUERY_STANDARD, nullptr, &records, nullptr),
            DNS_ERROR_RCODE_NAME_ERROR);
  EXPECT_EQ(records, nullptr);
  // A name that exists but has no TXT record gives DNS_INFO_NO_RECORDS, not a name error.
  EXPECT_EQ(DnsQuery_UTF8("www.kit.test", DNS_TYPE_TEXT, DNS_QUERY_STANDARD, nullptr, &records, nullptr),
            DNS_INFO_NO_RECORDS);
  EXPECT_EQ(DnsQuery_UTF8("127.0.0.1", DNS_TYPE_SRV, DNS_QUERY_STANDARD, nullptr, &records, nullptr),
            DNS_INFO_NO_RECORDS)
      << "a numeric name has addresses only";
}

}  // namespace
