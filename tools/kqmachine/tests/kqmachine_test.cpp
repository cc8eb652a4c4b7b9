// kqmachine's registry, path, init and run verbs, as people and end-to-end tests use
// them: reg.exe's syntax and output, over the same registry the machine's processes see.
#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>
#include <ws2ipdef.h>
#include <ws2tcpip.h>
#include <ipexport.h>
#include <icmpapi.h>
#include <iphlpapi.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kq/testing/machine_test.h"

namespace {

// The key under test, quoted the way every path argument in these tests is; values are written
// through kqmachine and read back through the Win32 registry API.
const char kKey[] = "'HKLM\\SOFTWARE\\KQTool'";

// kq runs the tool and captures its output; the two helpers open the registry directly with an
// explicit WOW64 view, so checks do not depend on the tool being tested.
class Kqmachine : public kq::testing::MachineTest {
 protected:
  // Runs "kqmachine <arguments>"; returns what it printed, and its exit status in `status`.
  std::string kq(const std::string& arguments, int* status = nullptr) const {
    std::string output;
    int rc = run_tool("kqmachine " + arguments, &output);
    if (status) *status = rc;
    return output;
  }
  // A key that cannot be opened counts as absent, so a missing key and a missing value look the
  // same to the caller.
  bool value_exists(HKEY root, const wchar_t* key, const wchar_t* name, REGSAM view) const {
    HKEY k;
    if (RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE | view, &k) != ERROR_SUCCESS) return false;
    bool found = RegQueryValueExW(k, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(k);
    return found;
  }
  // Opens only under HKEY_LOCAL_MACHINE, with the given view flag.
  bool key_exists(const wchar_t* key, REGSAM view) const {
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE | view, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  }
};

TEST_F(Kqmachine, RegAddWritesEachTypeAsWindowsStoresIt) {
  struct Case {
    const char* arguments;
    DWORD type;
    std::vector<BYTE> data;
  };
  // The string's bytes including its terminating NUL, as REG_SZ data is stored: L"hi" gives six
  // bytes, h 0 i 0 0 0.
  auto wide = [](const std::wstring& s) {
    return std::vector<BYTE>(reinterpret_cast<const BYTE*>(s.c_str()),
                             reinterpret_cast<const BYTE*>(s.c_str() + s.size() + 1));
  };
  // Expected bytes are little-endian: the qword 0x100000000 puts its 1 in the fifth byte. For
  // REG_MULTI_SZ the four characters a, NUL, b, NUL plus wide's own NUL give the double NUL that
  // ends the list.
  const Case cases[] = {
      {"/v Sz /d 'hello world'", REG_SZ, wide(L"hello world")},
      {"/v Expand /t REG_EXPAND_SZ /d '%ProgramData%\\x'", REG_EXPAND_SZ, wide(L"%ProgramData%\\x")},
      {"/v Dword /t REG_DWORD /d 0x2A", REG_DWORD, {0x2A, 0, 0, 0}},
      {"/v DecimalDword /t REG_DWORD /d 4294967295", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"/v Qword /t REG_QWORD /d 0x100000000", REG_QWORD, {0, 0, 0, 0, 1, 0, 0, 0}},
      {"/v Multi /t REG_MULTI_SZ /d 'a\\0b'", REG_MULTI_SZ, wide(std::wstring(L"a\0b\0", 4))},
      {"/v MultiSep /t REG_MULTI_SZ /s , /d 'x,y'", REG_MULTI_SZ, wide(std::wstring(L"x\0y\0", 4))},
      {"/v Bin /t REG_BINARY /d 00FF10", REG_BINARY, {0x00, 0xFF, 0x10}},
      {"/ve /d default", REG_SZ, wide(L"default")},
  };
  // Each add must print reg.exe's success line; ASSERT stops at the first failing add, since the
  // readback below needs every value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    int status = -1;
    EXPECT_EQ(kq(std::string("reg add ") + kKey + " " + c.arguments + " /f", &status),
              "The operation completed successfully.\n");
    ASSERT_EQ(status, 0);
  }
  HKEY k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQTool", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &k),
            ERROR_SUCCESS);
  // Same order as cases; the empty name reads the key's default value, written by /ve.
  const wchar_t* names[] = {L"Sz", L"Expand", L"Dword", L"DecimalDword", L"Qword", L"Multi", L"MultiSep", L"Bin", L""};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].arguments);
    // 64 bytes covers every expected value; RegQueryValueExW replaces size with the bytes written,
    // so the resize trims the buffer before comparing.
    DWORD type = 0, size = 64;
    std::vector<BYTE> data(size);
    ASSERT_EQ(RegQueryValueExW(k, names[i], nullptr, &type, data.data(), &size), ERROR_SUCCESS);
    data.resize(size);
    EXPECT_EQ(type, cases[i].type);
    EXPECT_EQ(data, cases[i].data);
  }
  RegCloseKey(k);

  // Data that does not fit its type is refused and writes nothing.
  for (const char* bad : {"/v Bad /t REG_DWORD /d 0x100000000", "/v Bad /t REG_DWORD /d 12abc",
                          "/v Bad /t REG_BINARY /d ABC", "/v Bad /t REG_WHATEVER /d 1"}) {
    // The refused inputs: one past the DWORD range, trailing junk after digits, an odd count of
    // hex digits and an unknown type.
    SCOPED_TRACE(bad);
    int status = 0;
    EXPECT_NE(kq(std::string("reg add ") + kKey + " " + bad + " /f", &status).find("ERROR: Invalid syntax."),
              std::string::npos);
    EXPECT_EQ(status, 1);
    // Checked in the registry rather than in the output, to show a refused add wrote nothing.
    EXPECT_FALSE(value_exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQTool", L"Bad", KEY_WOW64_64KEY));
  }
}

TEST_F(Kqmachine, RegQueryPrintsWhatRegExePrints) {
  ASSERT_EQ(run_tool(std::string("kqmachine reg add ") + kKey + " /v Name /d hello /f"), 0);
  ASSERT_EQ(run_tool(std::string("kqmachine reg add ") + kKey + " /v Count /t REG_DWORD /d 42 /f"), 0);
  ASSERT_EQ(run_tool(std::string("kqmachine reg add ") + kKey + " /v Big /t REG_QWORD /d 0x1F /f"), 0);
  // A subkey with no values, so the key listing below has a subkey section.
  ASSERT_EQ(run_tool("kqmachine reg add 'HKLM\\SOFTWARE\\KQTool\\Child' /f"), 0);

  int status = -1;
  // A single value prints as reg.exe does: a blank line, the full key name, the value indented
  // four spaces with four-space gaps, a DWORD in lowercase hex (42 gives 0x2a), then a blank line.
  EXPECT_EQ(kq(std::string("reg query ") + kKey + " /v Count", &status),
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\KQTool\n    Count    REG_DWORD    0x2a\n\n");
  EXPECT_EQ(status, 0);
  // A key: its values in order, an empty line, its subkeys by full name; key names are
  // found without case.
  EXPECT_EQ(kq("reg query 'hklm\\software\\kqtool'", &status),
            "\nHKEY_LOCAL_MACHINE\\software\\kqtool\n"
            "    Name    REG_SZ    hello\n"
            "    Count    REG_DWORD    0x2a\n"
            "    Big    REG_QWORD    0x1f\n"
            "\nHKEY_LOCAL_MACHINE\\software\\kqtool\\Child\n");
  EXPECT_EQ(status, 0);

  EXPECT_EQ(kq(std::string("reg query ") + kKey + " /v Missing", &status),
            "ERROR: The system was unable to find the specified registry key or value.\n");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(kq("reg query 'HKLM\\SOFTWARE\\KQNoSuchKey'", &status),
            "ERROR: The system was unable to find the specified registry key or value.\n");
  EXPECT_EQ(status, 1);
  // An unknown root abbreviation gives a different message from a missing key, with the same
  // status 1.
  EXPECT_EQ(kq("reg query 'HKXX\\SOFTWARE'", &status), "ERROR: Invalid key name.\n");
  EXPECT_EQ(status, 1);
}

TEST_F(Kqmachine, RegViewsSelectTheRedirectedKey) {
  // The same key and value name are written once per view with different data, so each read below
  // shows which view it reached.
  ASSERT_EQ(run_tool("kqmachine reg add 'HKLM\\SOFTWARE\\KQView' /v Bits /d 32 /f /reg:32"), 0);
  ASSERT_EQ(run_tool("kqmachine reg add 'HKLM\\SOFTWARE\\KQView' /v Bits /d 64 /f /reg:64"), 0);
  EXPECT_EQ(kq("reg query 'HKLM\\SOFTWARE\\KQView' /v Bits /reg:32"),
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\KQView\n    Bits    REG_SZ    32\n\n");
  // In the 64-bit view the 32-bit view's key lies under WOW6432Node, so this reads the "32"
  // written with /reg:32.
  EXPECT_EQ(kq("reg query 'HKLM\\SOFTWARE\\WOW6432Node\\KQView' /v Bits /reg:64"),
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\KQView\n    Bits    REG_SZ    32\n\n");

  // Deleting in one view leaves the other view's key alone.
  int status = -1;
  EXPECT_EQ(kq("reg delete 'HKLM\\SOFTWARE\\KQView' /f /reg:32", &status), "The operation completed successfully.\n");
  EXPECT_EQ(status, 0);
  // The helpers open with explicit view flags, so each view is checked on its own.
  EXPECT_FALSE(key_exists(L"SOFTWARE\\KQView", KEY_WOW64_32KEY));
  EXPECT_TRUE(value_exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQView", L"Bits", KEY_WOW64_64KEY));
}

TEST_F(Kqmachine, RegDeleteRemovesValuesAndWholeTrees) {
  // The last add creates x\y two levels deep in one step, so deleting the whole key must also
  // remove nested subkeys.
  for (const char* add : {"'HKLM\\SOFTWARE\\KQDel' /v a /d 1", "'HKLM\\SOFTWARE\\KQDel' /v b /d 2",
                          "'HKLM\\SOFTWARE\\KQDel' /v c /d 3", "'HKLM\\SOFTWARE\\KQDel\\x\\y' /v deep /d 4"})
    ASSERT_EQ(run_tool(std::string("kqmachine reg add ") + add + " /f /reg:64"), 0) << add;

  int status = -1;
  EXPECT_EQ(kq("reg delete 'HKLM\\SOFTWARE\\KQDel' /v a /f /reg:64", &status),
            "The operation completed successfully.\n");
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(value_exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQDel", L"a", KEY_WOW64_64KEY));
  EXPECT_TRUE(value_exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQDel", L"b", KEY_WOW64_64KEY));

  // /va empties the key but keeps it and its subkeys.
  EXPECT_EQ(kq("reg delete 'HKLM\\SOFTWARE\\KQDel' /va /f /reg:64", &status),
            "The operation completed successfully.\n");
  EXPECT_FALSE(value_exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQDel", L"b", KEY_WOW64_64KEY));
  EXPECT_FALSE(value_exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQDel", L"c", KEY_WOW64_64KEY));
  EXPECT_TRUE(value_exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQDel\\x\\y", L"deep", KEY_WOW64_64KEY));

  // Without /v or /va the key goes along with all of its subkeys.
  EXPECT_EQ(kq("reg delete 'HKLM\\SOFTWARE\\KQDel' /f /reg:64", &status), "The operation completed successfully.\n");
  EXPECT_FALSE(key_exists(L"SOFTWARE\\KQDel", KEY_WOW64_64KEY));
  EXPECT_FALSE(key_exists(L"SOFTWARE\\KQDel\\x\\y", KEY_WOW64_64KEY));

  // Deleting the now missing key a second time fails with status 1.
  EXPECT_EQ(kq("reg delete 'HKLM\\SOFTWARE\\KQDel' /f /reg:64", &status),
            "ERROR: The system was unable to find the specified registry key or value.\n");
  EXPECT_EQ(status, 1);
  // A root is never deleted.
  EXPECT_EQ(kq("reg delete HKLM /f", &status), "ERROR: Invalid key name.\n");
  EXPECT_EQ(status, 1);
  // SOFTWARE still being there shows the refused delete touched nothing.
  EXPECT_TRUE(key_exists(L"SOFTWARE", KEY_WOW64_64KEY));
}

TEST_F(Kqmachine, PathNamesTheHostFileOfAWindowsPath) {
  int status = -1;
  // root() is the host folder that holds the machine; a Windows path maps below it into drive_c,
  // and a file that does not exist yet still gets a host path.
  EXPECT_EQ(kq("path 'C:\\ProgramData\\KQ\\new.txt'", &status), root() + "/drive_c/ProgramData/KQ/new.txt\n");
  EXPECT_EQ(status, 0);
  // Existing names are found without case and keep their own spelling.
  EXPECT_EQ(kq("path 'c:/programdata/zentu software'"), root() + "/drive_c/ProgramData/Zentu Software\n");
  // A path on D: has no host file here and exits 1.
  kq("path 'D:\\elsewhere'", &status);
  EXPECT_EQ(status, 1);
}

TEST_F(Kqmachine, SecurityShowsTheDescriptorOfAFileOrFolder) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // P keeps the folder's DACL from inheriting; OICI passes the SYSTEM entry down to files and
  // subfolders, while the BU entry has neither an access mask nor inheritance flags.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;;;;;BU)", SDDL_REVISION_1,
                                                                  &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  ASSERT_TRUE(CreateDirectoryW(L"C:\\ProgramData\\Guarded", &sa));
  LocalFree(sd);
  // Written through the host path rather than the Windows API, so the file gets no descriptor of
  // its own.
  std::ofstream(host(L"C:\\ProgramData\\Guarded\\file.txt")) << "x";
  int status = -1;
  // Owner and group are shown although the SDDL string set none, and BU's empty mask prints as
  // 0x0.
  EXPECT_EQ(kq("security 'C:\\ProgramData\\Guarded'", &status), "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;;0x0;;;BU)\n");
  EXPECT_EQ(status, 0);
  // A file without its own descriptor shows what it inherits.
  EXPECT_EQ(kq("security 'C:\\ProgramData\\Guarded\\file.txt'"), "O:BAG:SYD:AI(A;ID;FA;;;SY)\n");
  // A path that does not exist exits 1.
  kq("security 'C:\\ProgramData\\none'", &status);
  EXPECT_EQ(status, 1);
}

TEST_F(Kqmachine, IcmpAnswersWhatItIsToldAndLogsEachRequest) {
  int status = -1;
  // Makes the machine answer echoes sent to 127.0.0.53.
  kq("icmp answer 127.0.0.53", &status);
  EXPECT_EQ(status, 0);
  // An IPv6 rule with a source filter, an answering address, a reply status and a delay; its log
  // line below shows the answer coming from ::2 with status 11003.
  kq("icmp answer ::1 --source ::ffff:127.0.0.1 --from ::2 --status 11003 --delay 5");
  // A delay that is not a number is a usage error (2), while an address that cannot be parsed is
  // an operational error (1).
  kq("icmp answer 127.0.0.54 --delay x", &status);
  EXPECT_EQ(status, 2);
  kq("icmp answer not-an-address", &status);
  EXPECT_EQ(status, 1);
  // The machine's ICMP functions, as the product calls them.
  HANDLE four = IcmpCreateFile(), six = Icmp6CreateFile();
  char data[] = "TYK DIAGNOSTICS";
  // alignas because the buffer is read as ICMP_ECHO_REPLY structures.
  alignas(ICMP_ECHO_REPLY) BYTE reply[128];
  IPAddr from = 0, to = 0, other = 0;
  InetPtonW(AF_INET, L"127.0.0.1", &from);
  InetPtonW(AF_INET, L"127.0.0.53", &to);
  InetPtonW(AF_INET, L"127.0.0.54", &other);
  EXPECT_EQ(IcmpSendEcho2Ex(four, nullptr, nullptr, nullptr, from, to, data, sizeof data, nullptr, reply, sizeof reply, 10), 1u);
  EXPECT_EQ(IcmpSendEcho2Ex(four, nullptr, nullptr, nullptr, from, other, data, sizeof data, nullptr, reply, sizeof reply, 10), 0u);
  SOCKADDR_IN6 source{}, destination{};
  source.sin6_family = destination.sin6_family = AF_INET6;
  InetPtonW(AF_INET6, L"::ffff:127.0.0.1", &source.sin6_addr);
  InetPtonW(AF_INET6, L"::1", &destination.sin6_addr);
  EXPECT_EQ(Icmp6SendEcho2(six, nullptr, nullptr, nullptr, &source, &destination, data, sizeof data, nullptr, reply,
                           sizeof reply, 10),
            1u);
  IcmpCloseHandle(four);
  IcmpCloseHandle(six);
  kq("icmp silent 127.0.0.53");
  // One line per request, in the order sent: source, destination, then the answering address and
  // status, or "silent" when nothing answered. The silent command given after the sends does not
  // change earlier entries.
  EXPECT_EQ(kq("icmp log"),
            "127.0.0.1 127.0.0.53 127.0.0.53 0\n127.0.0.1 127.0.0.54 silent\n::ffff:127.0.0.1 ::1 ::2 11003\n");
}

// The network list's numbers are Windows's enumerations: `put` and `category` take the
// same ranges, refuse the same way and leave the network as it was.
TEST_F(Kqmachine, NlmRefusesNumbersOutOfTheirRangeAlikeInEveryVerb) {
  const std::string office = "{C4A7E0F2-6B19-4D83-9E5A-2F7C1D8B4E60}";
  // The value goes into the JSON unquoted, so "\"1\"" arrives as a JSON string rather than a
  // number.
  const auto put = [&](const std::string& member, const std::string& value, int* status) {
    return kq("nlm put '{\"id\": \"" + office + "\", \"" + member + "\": " + value + "}'", status);
  };
  struct Case {
    const char* member;
    const char* value;
    bool accepted;
  };
  // Each member is tried just inside and just outside its range: class runs 1 to 3, the other two
  // 0 to 2, and a quoted number is refused.
  const Case cases[] = {
      {"category", "2", true},     {"category", "3", false},    {"category", "7", false},
      {"category", "-1", false},   {"category", "\"1\"", false}, {"class", "1", true},
      {"class", "0", false},       {"class", "3", true},        {"class", "4", false},
      {"class", "9", false},       {"domain_type", "2", true},  {"domain_type", "3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + "=" + c.value);
    // Taken per case, so a refused put can be checked to leave the list exactly as it was.
    const std::string before = kq("nlm list");
    int status = -1;
    const std::string output = put(c.member, c.value, &status);
    if (c.accepted) {
      EXPECT_EQ(status, 0) << output;
      // nlm list shows domain_type as "domain=", so the expected text swaps in that name.
      EXPECT_NE(kq("nlm list").find(std::string(c.member == std::string("domain_type") ? "domain" : c.member) + "=" +
                                    c.value),
                std::string::npos);
      continue;
    }
    EXPECT_EQ(status, 1);
    const std::string range = c.member == std::string("class") ? "1 to 3" : "0 to 2";
    // The message repeats the value as typed, e.g. "ERROR: class must be 1 to 3, not 4".
    EXPECT_EQ(output, "ERROR: " + std::string(c.member) + " must be " + range + ", not " + c.value + "\n");
    EXPECT_EQ(kq("nlm list"), before) << "nothing changed";
  }
  // The category verb: the last value accepted, the first refused, in the same words.
  int status = -1;
  kq("nlm category " + office + " 2", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(kq("nlm category " + office + " 3", &status), "ERROR: category must be 0 to 2, not 3\n");
  EXPECT_EQ(status, 1);
  // A value that is not a number gets the same sentence, quoting it as given.
  EXPECT_EQ(kq("nlm category " + office + " x", &status), "ERROR: category must be 0 to 2, not x\n");
  EXPECT_EQ(status, 1);
  // put refuses 3 with the same text as the category verb.
  EXPECT_EQ(put("category", "3", &status), "ERROR: category must be 0 to 2, not 3\n");
}

TEST_F(Kqmachine, InitKeepsAnExistingMachine) {
  ASSERT_EQ(run_tool("kqmachine reg add 'HKLM\\SOFTWARE\\KQKeep' /v v /d kept /f"), 0);
  // A file placed straight on the host side; init must leave it in place.
  const std::string marker = host(L"C:\\ProgramData\\kq-marker.txt");
  std::ofstream(marker) << "mine";
  int status = -1;
  // init prints the machine's root folder, the one the fixture already set up, and changes neither
  // the registry nor files.
  EXPECT_EQ(kq("init", &status), root() + "\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(kq("reg query 'HKLM\\SOFTWARE\\KQKeep' /v v"),
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\KQKeep\n    v    REG_SZ    kept\n\n");
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(Kqmachine, NetChangesWhatTheIpHelperShows) {
  // The adapter is a 64-bit number built by OR-ing two shifted fields, passed to the JSON in
  // decimal.
  const std::string wifi = std::to_string((71ull << 48) | (1ull << 24));
  // Counts the IPv4 forward table's entries; a failed call leaves table null, which counts as 0.
  const auto routes = [] {
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    EXPECT_EQ(GetIpForwardTable2(AF_INET, &table), 0u);
    const ULONG n = table ? table->NumEntries : 0;
    FreeMibTable(table);
    return n;
  };
  const ULONG before = routes();
  int status = -1;
  kq("net route put '{\"adapter\": " + wifi + ", \"destination\": \"0.0.0.0/1\", \"next_hop\": \"192.168.1.1\"}'",
     &status);
  EXPECT_EQ(status, 0);
  // The put must add exactly one route, and the remove below must take exactly that one away.
  EXPECT_EQ(routes(), before + 1);
  kq("net route remove '{\"adapter\": " + wifi + ", \"destination\": \"0.0.0.0/1\", \"next_hop\": \"192.168.1.1\"}'",
     &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(routes(), before);
  // Arms a failure for GetIpForwardTable2; the direct call below then returns ERROR_ACCESS_DENIED.
  kq("net fail GetIpForwardTable2 5 1", &status);
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  EXPECT_EQ(GetIpForwardTable2(AF_INET, &table), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_NE(kq("net show").find("\"192.168.1.23/24\""), std::string::npos);
  kq("net route put 'not json'", &status);
  EXPECT_EQ(status, 1);
}

// The image overrides map C:\KqTest\child.exe onto the proc_child target, so run has a program to
// start.
class KqmachineRun : public Kqmachine {
 protected:
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({"programs": [{"path": "C:\\KqTest\\child.exe", "target": "proc_child"}]})");
  }
};

TEST_F(KqmachineRun, RunsAProgramAsTheConsolesChildWithItsStreamsAndExitCode) {
  int status = -1;
  // With argv the child prints JSON about itself; the test expects session 0 and the LocalSystem
  // SID S-1-5-18.
  std::string output = kq("run 'C:\\KqTest\\child.exe' argv", &status);
  ASSERT_EQ(status, 0) << output;
  Json::Value info = kq::testing::json(output);
  EXPECT_EQ(info["session"].asUInt(), 0u);
  EXPECT_EQ(info["user"].asString(), "S-1-5-18");
  // "return 7" makes the child exit with 7, and run hands that back as its own status.
  kq("run 'C:\\KqTest\\child.exe' return 7", &status);
  EXPECT_EQ(status, 7);
  // A program that does not exist gives status 1.
  kq("run 'C:\\KqTest\\missing.exe'", &status);
  EXPECT_EQ(status, 1);
}

}  // namespace
