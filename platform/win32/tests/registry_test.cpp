/*
 * Checks the registry API against the machine's store. Values are written by other processes,
 * through the kqmachine tool or a host process, and read back in the separate 32- and 64-bit views
 * and the shared Classes key. The tests also cover value types and exact sizes, enumeration order
 * and name lengths, deletes and access errors, and key rules taken from image overrides.
 * Notification tests arm RegNotifyChangeKeyValue, cause a write elsewhere, then wait on the event:
 * a long timeout where a signal is expected, 300 ms where none may come. The crash tests kill a
 * writer and check that what it reported survived and that the store still passes SQLite's
 * integrity check.
 */
#include <windows.h>

#include <csignal>
#include <string>
#include <vector>

#include "kq/machine/change_feed.h"
#include "kq/machine/hive.h"
#include "kq/machine/machine.h"
#include "kq/testing/event.h"
#include "kq/testing/eventually.h"
#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"

namespace {

using kq::testing::HostProcess;

class Registry : public kq::testing::MachineTest {
 protected:
  // Opens or makes the key with full access plus extra flags such as a view. A failure is recorded
  // by EXPECT, which a value-returning helper must use instead of ASSERT, and yields null.
  HKEY create(HKEY root, const wchar_t* sub, REGSAM extra = 0) {
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, sub, 0, nullptr, 0, KEY_ALL_ACCESS | extra, nullptr, &k, nullptr), ERROR_SUCCESS);
    return k;
  }
  // rc receives the status of the open or of the query, whichever decided the result; either
  // failure returns an empty string. size counts bytes including the terminator: "hello" and its
  // null are 12 bytes, 12 / 2 - 1 = 5 characters.
  std::wstring read_sz(HKEY root, const wchar_t* sub, const wchar_t* name, REGSAM extra = 0, LSTATUS* rc = nullptr) {
    HKEY k;
    LSTATUS r = RegOpenKeyExW(root, sub, 0, KEY_READ | extra, &k);
    if (r == ERROR_SUCCESS) {
      wchar_t buf[512];
      DWORD size = sizeof buf, type = 0;
      r = RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
      RegCloseKey(k);
      if (rc) *rc = r;
      return r == ERROR_SUCCESS ? std::wstring(buf, size / sizeof(WCHAR) - 1) : L"";
    }
    if (rc) *rc = r;
    return L"";
  }
};

TEST_F(Registry, ValueWrittenByAnotherProcessIsReadInItsView) {
  std::string out;
  // /reg:32 makes the tool write into the 32-bit view, which the reads below compare against the
  // 64-bit one.
  ASSERT_EQ(run_tool("kqmachine reg add 'HKLM\\SOFTWARE\\KQTest' /v Name /d hello /f /reg:32", &out), 0) << out;
  LSTATUS rc;
  EXPECT_EQ(read_sz(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQTest", L"Name", KEY_WOW64_32KEY, &rc), L"hello");
  read_sz(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQTest", L"Name", KEY_WOW64_64KEY, &rc);
  EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND) << "the 64-bit view is separate";
  // From the 64-bit view, the 32-bit view's SOFTWARE subtree appears under WOW6432Node.
  EXPECT_EQ(read_sz(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\KQTest", L"Name", KEY_WOW64_64KEY), L"hello");

  // The same name in the 64-bit view holds its own value.
  ASSERT_EQ(run_tool("kqmachine reg add 'HKLM\\SOFTWARE\\KQTest' /v Name /d sixty-four /f /reg:64"), 0);
  EXPECT_EQ(read_sz(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQTest", L"Name", KEY_WOW64_64KEY), L"sixty-four");

  // A 32-bit process reads its own view by default.
  HostProcess probe("kq_reg_probe32", {"SOFTWARE\\KQTest", "Name"});
  std::string line;
  ASSERT_TRUE(probe.read_line(&line));
  EXPECT_EQ(line, "hello");
}

TEST_F(Registry, SharedClassesKeyIsTheSameInBothViews) {
  // Written through the 32-bit view, the Classes key must read the same from the 64-bit view and
  // under HKEY_CLASSES_ROOT.
  HKEY k = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\KQShared", KEY_WOW64_32KEY);
  // 2 * sizeof(WCHAR) covers "x" and its null: 4 bytes.
  RegSetValueExW(k, L"v", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"x"), 2 * sizeof(WCHAR));
  RegCloseKey(k);
  EXPECT_EQ(read_sz(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\KQShared", L"v", KEY_WOW64_64KEY), L"x");
  EXPECT_EQ(read_sz(HKEY_CLASSES_ROOT, L"KQShared", L"v"), L"x");
}

// Each case is written and then read three ways. First a size query with no buffer, then a read
// one byte short, which must fail with ERROR_MORE_DATA and report the full size. Last a full read
// whose bytes must equal what was written. Sizes are the writer's exact byte counts, with embedded
// nulls and terminators kept as given.
TEST_F(Registry, ValuesRoundTripWithWindowsSizes) {
  HKEY k = create(HKEY_CURRENT_USER, L"Software\\KQTypes");
  struct Case {
    const wchar_t* name;
    DWORD type;
    std::vector<BYTE> data;
  };
  auto wide = [](const std::wstring& s) {
    return std::vector<BYTE>(reinterpret_cast<const BYTE*>(s.data()), reinterpret_cast<const BYTE*>(s.data() + s.size()));
  };
  DWORD dw = 0xDEADBEEF;
  ULONGLONG qw = 0x0123456789ABCDEFull;
  // "sz" is 7 units, one of them a surrogate pair, plus a null: 16 bytes. "empty" is one null (2
  // bytes) and "multi" is 9 units (18 bytes). "nothing" has zero bytes, so the short read is
  // skipped for it.
  std::vector<Case> cases = {
      {L"sz", REG_SZ, wide(std::wstring(L"caf\u00e9 \xD83D\xDE00", 7) + L'\0')},
      {L"embedded", REG_SZ, wide(std::wstring(L"a\0b\0", 4))},
      {L"empty", REG_SZ, wide(std::wstring(1, L'\0'))},
      {L"expand", REG_EXPAND_SZ, wide(std::wstring(L"%TEMP%\\x") + L'\0')},
      {L"multi", REG_MULTI_SZ, wide(std::wstring(L"one\0two\0\0", 9))},
      {L"dword", REG_DWORD, std::vector<BYTE>(reinterpret_cast<BYTE*>(&dw), reinterpret_cast<BYTE*>(&dw) + 4)},
      {L"qword", REG_QWORD, std::vector<BYTE>(reinterpret_cast<BYTE*>(&qw), reinterpret_cast<BYTE*>(&qw) + 8)},
      {L"binary", REG_BINARY, {0, 1, 2, 0xFF}},
      {L"nothing", REG_BINARY, {}},
  };
  for (auto& c : cases) {
    ASSERT_EQ(RegSetValueExW(k, c.name, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())), ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(size, c.data.size()) << c.name;
    if (size > 0) {
      // small asks for one byte less than stored; tiny still holds size bytes, so the buffer
      // itself is never too short.
      DWORD small = size - 1;
      std::vector<BYTE> tiny(small + 1);
      EXPECT_EQ(RegQueryValueExW(k, c.name, nullptr, nullptr, tiny.data(), &small), ERROR_MORE_DATA) << c.name;
      EXPECT_EQ(small, size) << c.name;
    }
    std::vector<BYTE> back(size + 8, 0xCC);
    ASSERT_EQ(RegQueryValueExW(k, c.name, nullptr, nullptr, back.data(), &size), ERROR_SUCCESS);
    // The query rewrote size to the bytes returned; trimming to it drops the spare 0xCC bytes
    // before the compare.
    back.resize(size);
    EXPECT_EQ(back, c.data) << c.name;
  }
  // Windows keeps strings as UTF-16LE with the terminator the caller wrote.
  auto& c = kq::machine::db();
  auto key = kq::machine::hive::open(c, kq::machine::hive::root(kq::machine::hive::kUsersRoot),
                                     L"S-1-5-18\\Software\\KQTypes");
  ASSERT_TRUE(key);
  auto stored = kq::machine::hive::get_value(c, key->id, L"sz");
  ASSERT_TRUE(stored);
  // Eight UTF-16LE units in 16 bytes: the surrogate pair is stored as 3D D8 00 DE and the
  // terminator as the last two zero bytes; the explicit length keeps the embedded nulls.
  EXPECT_EQ(stored->data, std::string("c\0a\0f\0\xE9\0 \0\x3D\xD8\x00\xDE\0\0", 16));
  RegCloseKey(k);
}

TEST_F(Registry, EnumerationAndInfo) {
  HKEY k = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQEnum");
  // Subkeys are made in the order beta, Alpha, gamma but are expected back sorted by name without
  // case; values are expected in the order written.
  for (const wchar_t* sub : {L"beta", L"Alpha", L"gamma"}) RegCloseKey(create(k, sub));
  // The data is the first 4 bytes of the HKEY variable; only the value names matter here.
  for (const wchar_t* name : {L"z", L"A", L"m"}) RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&k), 4);
  std::vector<std::wstring> keys, values;
  wchar_t name[64];
  DWORD cch = 64;
  // &(cch = 64) resets the in/out length before each call; afterwards cch holds the name's length
  // without its null.
  for (DWORD i = 0; RegEnumKeyExW(k, i, name, &(cch = 64), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS; ++i)
    keys.emplace_back(name, cch);
  for (DWORD i = 0; RegEnumValueW(k, i, name, &(cch = 64), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS; ++i)
    values.emplace_back(name, cch);
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"Alpha", L"beta", L"gamma"}));
  EXPECT_EQ(values, (std::vector<std::wstring>{L"z", L"A", L"m"}));
  cch = 3;
  // A 3-character buffer cannot hold "Alpha" plus its null.
  EXPECT_EQ(RegEnumKeyExW(k, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  DWORD subkeys = 0, nvalues = 0, max_sub = 0;
  ASSERT_EQ(RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, &max_sub, nullptr, &nvalues, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 3u);
  // The longest subkey name in characters, null excluded: "Alpha" and "gamma" are both 5.
  EXPECT_EQ(max_sub, 5u);
  EXPECT_EQ(nvalues, 3u);
  // Names compare without case and keep their case.
  HKEY again;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\kqenum\\ALPHA", 0, KEY_READ, &again), ERROR_SUCCESS);
  RegCloseKey(again);
  RegCloseKey(k);
}

// A name buffer of exactly the name's length has no room for the terminator: the call
// refuses it and writes nothing past the buffer; one character more is enough. Lengths
// count UTF-16 units, so a name above U+FFFF needs two.
TEST_F(Registry, EnumerationNamesNeedRoomForTheirTerminator) {
  // Names of 1, 7 and 3 UTF-16 units; the last is "x" plus a surrogate pair.
  const std::wstring names[] = {L"k", L"Seven77", std::wstring(L"x") + wchar_t(0xD83D) + wchar_t(0xDE00)};
  constexpr wchar_t kCanary = 0x2603;
  for (const std::wstring& name : names) {
    SCOPED_TRACE(name.size());
    // The key is made fresh for each name and deleted at the end of the round, so index 0 is
    // always the one name under test.
    HKEY k = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQRoom");
    RegCloseKey(create(k, name.c_str()));
    const DWORD one = 1;
    ASSERT_EQ(RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS);
    using Enumerate = LSTATUS (*)(HKEY, wchar_t*, DWORD*);
    const Enumerate enumerations[] = {
        [](HKEY key, wchar_t* out, DWORD* room) {
          return RegEnumKeyExW(key, 0, out, room, nullptr, nullptr, nullptr, nullptr);
        },
        [](HKEY key, wchar_t* out, DWORD* room) {
          return RegEnumValueW(key, 0, out, room, nullptr, nullptr, nullptr, nullptr);
        }};
    for (const Enumerate enumerate : enumerations) {
      for (const DWORD room : {static_cast<DWORD>(name.size()), static_cast<DWORD>(name.size() + 1)}) {
        SCOPED_TRACE(room);
        // Four canary slots past room catch any write beyond the size the call was given.
        std::vector<wchar_t> buffer(room + 4, kCanary);
        DWORD cch = room;
        const LSTATUS status = enumerate(k, buffer.data(), &cch);
        // Checked on both outcomes: a refusal with ERROR_MORE_DATA must not write past room
        // either.
        for (size_t i = room; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], kCanary) << "written past the buffer at " << i;
        if (room == name.size()) {
          EXPECT_EQ(status, ERROR_MORE_DATA);
          continue;
        }
        ASSERT_EQ(status, ERROR_SUCCESS);
        // On success cch is the length without the terminator, and the terminator sits at
        // buffer[cch], inside room.
        EXPECT_EQ(cch, name.size());
        EXPECT_EQ(std::wstring(buffer.data(), cch), name);
        EXPECT_EQ(buffer[cch], L'\0');
      }
    }
    RegCloseKey(k);
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQRoom"), ERROR_SUCCESS);
  }
}

// A key with subkeys cannot be deleted by RegDeleteKeyExW, while RegDeleteTreeW removes it all. A
// handle opened before the delete can still be closed, but queries through it fail with
// ERROR_KEY_DELETED. A read-only handle refuses both writes and deletes.
TEST_F(Registry, DeletesAndErrors) {
  HKEY k = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQDel\\child\\grandchild");
  RegCloseKey(k);
  HKEY child;
  // child is opened before the delete so that its handle outlives the key.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQDel\\child", 0, KEY_READ, &child), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQDel", 0, 0), ERROR_ACCESS_DENIED) << "has subkeys";
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQMissing", 0, 0), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQDel"), ERROR_SUCCESS);
  DWORD n;
  EXPECT_EQ(RegQueryInfoKeyW(child, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr),
            ERROR_KEY_DELETED);
  RegCloseKey(child);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE);
  HKEY ro;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, &ro), ERROR_SUCCESS);
  DWORD v = 1;
  EXPECT_EQ(RegSetValueExW(ro, L"x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), ERROR_ACCESS_DENIED);
  // The delete is refused for access before the value's name is looked up, so a missing value
  // gives ERROR_ACCESS_DENIED, not ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegDeleteValueW(ro, L"nothing"), ERROR_ACCESS_DENIED);
  RegCloseKey(ro);
}

// The image override puts "@sd" rules on two keys: KQLocked, which also holds a value x, allows
// neither read nor write, and KQReadOnly allows read to everyone and no write.
class DeniedRegistry : public Registry {
 protected:
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({"registry": {"HKLM\\SOFTWARE\\KQLocked": {"@sd": "read=none;write=none", "x": 1},
                                              "HKLM\\SOFTWARE\\KQReadOnly": {"@sd": "read=everyone;write=none"}}})");
  }
};

TEST_F(DeniedRegistry, KeysWithRulesRefuseWhatTheyDeny) {
  HKEY k;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQLocked", 0, KEY_READ, &k), ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQReadOnly", 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQReadOnly", 0, KEY_SET_VALUE, &k), ERROR_ACCESS_DENIED);
  // Making a subkey is refused under KQReadOnly even though only KEY_READ is asked for the new
  // key.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQReadOnly\\sub", 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr),
            ERROR_ACCESS_DENIED);
}

// A watch fires once per arming. A watch on a key alone ignores writes in its subkey, while a
// subtree watch on another handle sees them. Closing a key whose watch is still pending signals
// that watch.
TEST_F(Registry, NotificationFromAnotherProcessFiresOncePerArming) {
  HKEY k = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQWatch", KEY_WOW64_64KEY);
  // Auto-reset: each successful wait consumes the signal, so the next wait can only see a new one.
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  ASSERT_EQ(run_tool("kqmachine reg add 'HKLM\\SOFTWARE\\KQWatch' /v a /t REG_DWORD /d 1 /f"), 0);
  EXPECT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0);
  // Not armed any more: a second write leaves the event alone.
  ASSERT_EQ(run_tool("kqmachine reg add 'HKLM\\SOFTWARE\\KQWatch' /v a /t REG_DWORD /d 2 /f"), 0);
  EXPECT_EQ(WaitForSingleObject(ev, 300), WAIT_TIMEOUT);
  // A subkey's value is outside a non-subtree watch; with subtree it counts.
  ASSERT_EQ(RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(run_tool("kqmachine reg add 'HKLM\\SOFTWARE\\KQWatch\\sub' /v b /d x /f"), 0);
  EXPECT_EQ(WaitForSingleObject(ev, 300), WAIT_TIMEOUT);
  HKEY k2;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQWatch", 0, KEY_NOTIFY | KEY_WOW64_64KEY, &k2), ERROR_SUCCESS);
  HANDLE ev2 = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(RegNotifyChangeKeyValue(k2, TRUE, REG_NOTIFY_CHANGE_LAST_SET, ev2, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(run_tool("kqmachine reg add 'HKLM\\SOFTWARE\\KQWatch\\sub' /v b /d y /f"), 0);
  EXPECT_EQ(WaitForSingleObject(ev2, 10000), WAIT_OBJECT_0);
  // Closing a key with a pending watch signals it.
  RegCloseKey(k);
  // Timeout 0: the close must already have signalled the event.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  RegCloseKey(k2);
  CloseHandle(ev);
  CloseHandle(ev2);
}

// The writer prints numbers as lines. The test takes each printed number as committed, kills the
// writer once 200 is reached, and expects v0 up to v<last> all to hold their index.
TEST_F(Registry, KilledWriterLeavesEveryCommittedValue) {
  HostProcess writer("kq_reg_writer", {"KQCrash"});
  std::string line;
  int last = -1;
  while (last < 200 && writer.read_line(&line)) last = std::stoi(line);
  writer.kill(SIGKILL);
  writer.wait();
  ASSERT_GE(last, 200);
  HKEY k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQCrash", 0, KEY_READ | KEY_WOW64_64KEY, &k), ERROR_SUCCESS);
  for (int i = 0; i <= last; ++i) {
    DWORD v = 0, size = 4;
    std::wstring name = L"v" + std::to_wstring(i);
    ASSERT_EQ(RegQueryValueExW(k, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size), ERROR_SUCCESS) << i;
    EXPECT_EQ(v, static_cast<DWORD>(i));
  }
  RegCloseKey(k);
  auto& s = kq::machine::db().prepare("PRAGMA integrity_check");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.text(0), "ok");
  // Reset leaves the statement ready to step again.
  s.reset();
}

// While another process writes in a loop, every one of 300 successive armings must be signalled
// within 20 s; no arming may be left waiting.
TEST_F(Registry, WatchesArmedWhileAnotherProcessWritesAreAllSignalled) {
  HostProcess writer("kq_reg_writer", {"KQLoop", "100000000"});
  HKEY k = nullptr;
  // Retries until the writer has made the key.
  ASSERT_TRUE(kq::testing::eventually([&] {
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQLoop", 0, KEY_NOTIFY | KEY_WOW64_64KEY, &k) == ERROR_SUCCESS;
  }));
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  for (int round = 0; round < 300; ++round) {
    ASSERT_EQ(RegNotifyChangeKeyValue(k, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(WaitForSingleObject(ev, 20000), WAIT_OBJECT_0) << "round " << round;
  }
  // The writer's loop is far longer than the test, so it is killed rather than awaited.
  writer.kill(SIGKILL);
  writer.wait();
  CloseHandle(ev);
  RegCloseKey(k);
}

TEST_F(Registry, AWatcherThatFallsBehindTheChangeLogIsSignalled) {
  HKEY watched = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQBehind", KEY_WOW64_64KEY);
  HKEY other = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQBehindNot", KEY_WOW64_64KEY);
  // This process's change feed is held in a callback (as a slow subscriber would hold it)
  // while the log moves on.
  kq::testing::Event held, release;
  // The callback blocks only on the "hold" change of the other key; every other change passes
  // straight through.
  uint64_t holder = kq::machine::ChangeFeed::subscribe([&](const kq::machine::Change& ch) {
    if (ch.kind != "reg.value" || ch.detail != "hold") return;
    held.set();
    release.wait(INFINITE);
  });
  // Guard that releases the callback and then unsubscribes, also when an ASSERT leaves the test
  // early; setting release first lets the blocked callback return.
  struct Release {
    kq::testing::Event& release;
    uint64_t holder;
    ~Release() {
      release.set();
      kq::machine::ChangeFeed::unsubscribe(holder);
    }
  } let_go{release, holder};
  DWORD v = 1;
  ASSERT_EQ(RegSetValueExW(other, L"hold", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v), ERROR_SUCCESS);
  // held confirms the callback is blocked before the watch is armed, so the watched change queues
  // behind the stall.
  ASSERT_TRUE(held.wait());

  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_EQ(RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(watched, L"x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v), ERROR_SUCCESS);
  // 20000 changes elsewhere: more than the log keeps, so the watched change is gone from
  // it before this process reads on.
  HostProcess writer("kq_reg_writer", {"KQBehindElsewhere", "20000"});
  std::string line;
  // Up to 120 s is allowed for 20000 writes; the writer prints its count when done.
  ASSERT_TRUE(writer.read_line(&line, 120000));
  EXPECT_EQ(line, "20000");
  EXPECT_EQ(writer.wait(), 0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the feed is still held";
  release.set();
  // Once released, the process finds its feed position has fallen out of the log and must still
  // signal the watch.
  EXPECT_EQ(WaitForSingleObject(ev, 20000), WAIT_OBJECT_0);
  CloseHandle(ev);
  RegCloseKey(watched);
  RegCloseKey(other);
}

// RegGetValueW expands a REG_EXPAND_SZ when REG_SZ or REG_EXPAND_SZ is allowed and RRF_NOEXPAND is
// not given. Allowing only REG_DWORD makes the same value fail with ERROR_UNSUPPORTED_TYPE.
TEST_F(Registry, RegGetValueExpandsAndChecksTypes) {
  HKEY k = create(HKEY_CURRENT_USER, L"Software\\KQGet");
  std::wstring s = L"%SystemRoot%\\x";
  RegSetValueExW(k, L"e", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(s.c_str()),
                 static_cast<DWORD>((s.size() + 1) * sizeof(WCHAR)));
  wchar_t buf[128];
  DWORD size = sizeof buf, type = 0;
  ASSERT_EQ(RegGetValueW(k, nullptr, L"e", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_STREQ(buf, L"C:\\Windows\\x");
  // The previous call overwrote size with the bytes returned, so it is reset to the full buffer.
  size = sizeof buf;
  EXPECT_EQ(RegGetValueW(k, nullptr, L"e", RRF_RT_REG_DWORD, &type, buf, &size), ERROR_UNSUPPORTED_TYPE);
  RegCloseKey(k);
}

// What a watcher of a key tree relies on: a watch of a key alone sees its own values and
// subkeys made or deleted, a subtree watch everything below; deleting the watched key
// signals it, and the deleted key's handle then refuses a new watch. The writes come
// from another process in the 32-bit view, as a 32-bit service's store lies.
TEST_F(Registry, WatchScopeAndDeletedWatchedKey) {
  HKEY parent = create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQScope", KEY_WOW64_32KEY);
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The event is manual-reset, so each arming resets it first and a wait sees only what this
  // arming signals.
  auto arm = [&](HKEY k, BOOL subtree) {
    ResetEvent(ev);
    return RegNotifyChangeKeyValue(k, subtree, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, ev, TRUE);
  };
  // Every command runs with /f in the 32-bit view, the same view parent was opened in.
  auto tool = [&](const std::string& arguments) {
    std::string out;
    EXPECT_EQ(run_tool("kqmachine reg " + arguments + " /f /reg:32", &out), 0) << out;
  };
  ASSERT_EQ(arm(parent, FALSE), ERROR_SUCCESS);
  tool("add 'HKLM\\SOFTWARE\\KQScope\\child'");
  EXPECT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0) << "a subkey made";
  ASSERT_EQ(arm(parent, FALSE), ERROR_SUCCESS);
  tool("add 'HKLM\\SOFTWARE\\KQScope\\child\\grandchild' /v x /d 1");
  // The watch is still armed after this timeout; the write to parent's own value below fires that
  // same arming.
  EXPECT_EQ(WaitForSingleObject(ev, 300), static_cast<DWORD>(WAIT_TIMEOUT)) << "below a subkey: not the key alone's";
  tool("add 'HKLM\\SOFTWARE\\KQScope' /v own /d 1");
  EXPECT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0) << "a value of its own";
  ASSERT_EQ(arm(parent, TRUE), ERROR_SUCCESS);
  tool("add 'HKLM\\SOFTWARE\\KQScope\\child\\grandchild' /v x /d 2");
  EXPECT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0) << "the subtree's";
  ASSERT_EQ(arm(parent, TRUE), ERROR_SUCCESS);
  tool("delete 'HKLM\\SOFTWARE\\KQScope\\child\\grandchild'");
  EXPECT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0) << "a key deleted below";

  HKEY child = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KQScope\\child", 0, KEY_NOTIFY | KEY_WOW64_32KEY, &child),
            ERROR_SUCCESS);
  ASSERT_EQ(arm(child, FALSE), ERROR_SUCCESS);
  tool("delete 'HKLM\\SOFTWARE\\KQScope\\child'");
  EXPECT_EQ(WaitForSingleObject(ev, 10000), WAIT_OBJECT_0) << "the watched key deleted";
  // The handle survives the delete, but a new watch on it is refused with ERROR_KEY_DELETED.
  EXPECT_EQ(arm(child, FALSE), ERROR_KEY_DELETED);
  // A key of the same name made again is another key.
  tool("add 'HKLM\\SOFTWARE\\KQScope\\child'");
  EXPECT_EQ(arm(child, FALSE), ERROR_KEY_DELETED);
  RegCloseKey(child);
  RegCloseKey(parent);
  CloseHandle(ev);
}

}  // namespace
