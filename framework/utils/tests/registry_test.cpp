/*
 * Tests the registry helpers in tyk::registry and the CRegistryWrapper interface against a machine
 * image that provides keys with preset security descriptors. The fixture creates the test key
 * before each test and keeps its handle in key_. Through that handle, raw and raw_text write
 * values of any type and length, so the helpers' type and size checks can be driven. Each check
 * compares both the helper's result and the last error it leaves, 0 after success. Several tests
 * write through the 32-bit or 64-bit view and confirm the other view does not see it.
 */
#include <windows.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kq/testing/host_process.h"
#include "kq/testing/machine_test.h"
#include "utils/registry.h"
#include "utils/registry_wrapper.h"

namespace {

namespace reg = tyk::registry;

constexpr wchar_t kKey[] = L"SOFTWARE\\Zentu Software\\RegTest";

class RegistryHelpers : public kq::testing::MachineTest {
 protected:
  // Denied cannot be read or written at all, ReadOnly can be read but not written, and in the
  // Locked tree only A21 refuses writes, which the deletion test relies on.
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({"registry": {
      "HKLM\\SOFTWARE\\Zentu Software\\Denied": {"@sd": "read=none;write=none", "v": 1},
      "HKLM\\SOFTWARE\\Zentu Software\\ReadOnly": {"@sd": "read=everyone;write=none"},
      "HKLM\\SOFTWARE\\Zentu Software\\Locked\\A\\A1": {},
      "HKLM\\SOFTWARE\\Zentu Software\\Locked\\A\\A2\\A21": {"@sd": "read=everyone;write=none"},
      "HKLM\\SOFTWARE\\Zentu Software\\Locked\\B": {}
    }})");
  }
  // Creates or opens kKey with full access; the ASSERT stops the test if that fails.
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr), 0);
  }
  void TearDown() override {
    // key_ is closed before the base class tears the machine down.
    RegCloseKey(key_);
    MachineTest::TearDown();
  }
  // Raw bytes, so that values of any shape can be made.
  void raw(const wchar_t* name, DWORD type, const void* data, size_t size) {
    // The size goes through unchanged, so lengths that do not fit the type, such as a 3-byte
    // REG_DWORD, can be stored.
    ASSERT_EQ(RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size)), 0);
  }
  void raw_text(const wchar_t* name, DWORD type, const std::wstring& text) {
    // The byte count is characters times sizeof(WCHAR), with no terminator added: "abc\0def\0" of
    // 8 characters gives 16 bytes.
    raw(name, type, text.data(), text.size() * sizeof(WCHAR));
  }
  HKEY key_ = nullptr;
};

TEST_F(RegistryHelpers, ReadsByTypeAndShape) {
  // The explicit length keeps the embedded NULs that a plain literal would end at.
  raw_text(L"sz", REG_SZ, std::wstring(L"abc\0def\0", 8));
  raw_text(L"expand", REG_EXPAND_SZ, std::wstring(L"%SystemRoot%\\x\0", 15));
  DWORD dw = 42;
  uint64_t qw = 0x123456789ull;
  raw(L"dword", REG_DWORD, &dw, 4);
  raw(L"short_dword", REG_DWORD, &dw, 3);
  raw(L"long_dword", REG_DWORD, &qw, 8);
  raw(L"qword", REG_QWORD, &qw, 8);
  raw(L"short_qword", REG_QWORD, &dw, 4);
  // a, an empty string, b, then the list terminator; the expected reading is [a][][b].
  raw_text(L"multi", REG_MULTI_SZ, std::wstring(L"a\0\0b\0\0", 6));
  // Zero bytes of data.
  raw_text(L"multi_empty", REG_MULTI_SZ, L"");

  struct Case {
    const char* what;
    // Returns the helper's success and writes its result, as text, into the string passed.
    std::function<bool(std::wstring&)> read;  // the result as text
    bool ok;
    DWORD error;
    std::wstring result;
  };
  auto text = [](const wchar_t* sub, const wchar_t* name) {
    return [=](std::wstring& out) { return reg::get_string(HKEY_LOCAL_MACHINE, sub, name, out); };
  };
  auto dword = [](const wchar_t* name) {
    return [=](std::wstring& out) {
      // Preset to 7, so the "7" expected in the failing rows proves a failed read leaves v
      // untouched.
      DWORD v = 7;
      bool ok = reg::get_dword(HKEY_LOCAL_MACHINE, kKey, name, &v);
      out = std::to_wstring(v);
      return ok;
    };
  };
  auto qword = [](const wchar_t* name) {
    return [=](std::wstring& out) {
      uint64_t v = 7;
      bool ok = reg::get_qword(HKEY_LOCAL_MACHINE, kKey, name, &v);
      out = std::to_wstring(v);
      return ok;
    };
  };
  auto multi = [](const wchar_t* name) {
    return [=](std::wstring& out) {
      // A failed read must leave "old" in place ([old]); a successful one replaces the contents
      // rather than appending.
      std::vector<std::wstring> v{L"old"};
      bool ok = reg::get_multi_string(HKEY_LOCAL_MACHINE, kKey, name, v);
      out.clear();
      for (auto& s : v) out += L"[" + s + L"]";
      return ok;
    };
  };
  std::vector<Case> cases = {
      {"REG_SZ cut at its embedded NUL", text(kKey, L"sz"), true, 0, L"abc"},
      {"REG_EXPAND_SZ expanded", text(kKey, L"expand"), true, 0, L"C:\\Windows\\x"},
      {"REG_DWORD read as text", text(kKey, L"dword"), false, ERROR_INVALID_DATA, L"unchanged"},
      {"missing value", text(kKey, L"none"), false, ERROR_FILE_NOT_FOUND, L"unchanged"},
      {"missing key", text(L"SOFTWARE\\Zentu Software\\None", L"x"), false, ERROR_FILE_NOT_FOUND, L"unchanged"},
      {"denied key", text(L"SOFTWARE\\Zentu Software\\Denied", L"v"), false, ERROR_ACCESS_DENIED, L"unchanged"},
      {"REG_DWORD", dword(L"dword"), true, 0, L"42"},
      {"REG_DWORD of 3 bytes", dword(L"short_dword"), false, ERROR_INVALID_DATA, L"7"},
      {"REG_DWORD of 8 bytes", dword(L"long_dword"), false, ERROR_INVALID_DATA, L"7"},
      {"REG_QWORD read as DWORD", dword(L"qword"), false, ERROR_INVALID_DATA, L"7"},
      {"REG_QWORD", qword(L"qword"), true, 0, std::to_wstring(qw)},
      {"REG_QWORD of 4 bytes", qword(L"short_qword"), false, ERROR_INVALID_DATA, L"7"},
      {"REG_MULTI_SZ keeps empty strings", multi(L"multi"), true, 0, L"[a][][b]"},
      {"empty REG_MULTI_SZ", multi(L"multi_empty"), true, 0, L"[]"},
      {"REG_SZ read as REG_MULTI_SZ", multi(L"sz"), false, ERROR_INVALID_DATA, L"[old]"},
  };
  for (auto& c : cases) {
    std::wstring out = L"unchanged";
    // Seeding 12345 means the expected 0 on success proves each helper sets the last error itself
    // rather than leaving it alone.
    SetLastError(12345);
    bool ok = c.read(out);
    DWORD error = GetLastError();
    EXPECT_EQ(ok, c.ok) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    EXPECT_EQ(out, c.result) << c.what;
  }
}

// exists gives false with error 0 for a missing key or value, but ERROR_ACCESS_DENIED for a key it
// may not open and ERROR_INVALID_PARAMETER for a null root.
TEST_F(RegistryHelpers, ExistsTellsMissingFromDenied) {
  raw_text(L"v", REG_SZ, std::wstring(L"x\0", 2));
  struct Case {
    HKEY root;
    const wchar_t* sub;
    const wchar_t* name;
    bool result;
    DWORD error;
  } cases[] = {
      {HKEY_LOCAL_MACHINE, kKey, nullptr, true, 0},
      {HKEY_LOCAL_MACHINE, kKey, L"v", true, 0},
      {HKEY_LOCAL_MACHINE, kKey, L"none", false, 0},
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zentu Software\\None", nullptr, false, 0},
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zentu Software\\Denied", nullptr, false, ERROR_ACCESS_DENIED},
      {key_, L"", nullptr, true, 0},  // the root handle alone
      {key_, nullptr, L"v", true, 0},
      {nullptr, kKey, nullptr, false, ERROR_INVALID_PARAMETER},
  };
  // The rows with key_ as root check an already open handle with an empty or null subkey path.
  for (const auto& c : cases) {
    SetLastError(12345);
    EXPECT_EQ(reg::exists(c.root, c.sub, c.name), c.result) << (c.sub ? c.sub : L"(null)");
    EXPECT_EQ(GetLastError(), c.error) << (c.sub ? c.sub : L"(null)");
  }
}

TEST_F(RegistryHelpers, WritesCreateKeysAndKeepViewsApart) {
  const wchar_t* sub = L"SOFTWARE\\Zentu Software\\Views\\Deep";
  // Written in the 32-bit view; the intermediate keys Views and Deep do not exist before this.
  ASSERT_TRUE(reg::set_string(HKEY_LOCAL_MACHINE, sub, L"n", std::wstring(L"left\0right", 10), REG_SZ, KEY_WOW64_32KEY));
  EXPECT_EQ(GetLastError(), 0u);
  std::vector<BYTE> bytes;
  DWORD type = 0;
  ASSERT_TRUE(reg::query_value(HKEY_LOCAL_MACHINE, sub, L"n", bytes, &type, KEY_WOW64_32KEY));
  EXPECT_EQ(type, DWORD(REG_SZ));
  // "left\0right" is stored as 4 characters plus one terminator, so the part after the NUL is
  // dropped.
  EXPECT_EQ(bytes.size(), 5 * sizeof(WCHAR)) << "the text before the NUL, with one terminator";

  std::wstring out;
  // The 64-bit view has nothing at this path; the value is found there under WOW6432Node instead.
  EXPECT_FALSE(reg::get_string(HKEY_LOCAL_MACHINE, sub, L"n", out, KEY_WOW64_64KEY));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(reg::get_string(HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Zentu Software\\Views\\Deep", L"n", out,
                              KEY_WOW64_64KEY));
  EXPECT_EQ(out, L"left");
  EXPECT_TRUE(reg::exists(HKEY_LOCAL_MACHINE, sub, L"n", KEY_WOW64_32KEY));
  EXPECT_FALSE(reg::exists(HKEY_LOCAL_MACHINE, sub, nullptr, KEY_WOW64_64KEY));

  // Empty data, argument checks, wrong types.
  EXPECT_TRUE(reg::set_value(HKEY_LOCAL_MACHINE, kKey, L"empty", nullptr, 0, REG_BINARY));
  ASSERT_TRUE(reg::query_value(HKEY_LOCAL_MACHINE, kKey, L"empty", bytes, &type));
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(reg::set_value(HKEY_LOCAL_MACHINE, kKey, L"bad", nullptr, 4, REG_DWORD));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(reg::exists(HKEY_LOCAL_MACHINE, kKey, L"bad"));
  EXPECT_FALSE(reg::set_value(HKEY_LOCAL_MACHINE, nullptr, L"bad", "x", 1, REG_BINARY));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  // set_string refuses REG_MULTI_SZ with ERROR_INVALID_DATA.
  EXPECT_FALSE(reg::set_string(HKEY_LOCAL_MACHINE, kKey, L"bad", L"x", REG_MULTI_SZ));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_DATA));

  // A vector that arrives with storage is sized to the value.
  std::vector<BYTE> big(1000, 0xAA);
  DWORD dw = 5;
  ASSERT_TRUE(reg::set_value(HKEY_LOCAL_MACHINE, kKey, L"dw", &dw, 4, REG_DWORD));
  ASSERT_TRUE(reg::query_value(HKEY_LOCAL_MACHINE, kKey, L"dw", big, nullptr));
  EXPECT_EQ(big, std::vector<BYTE>({5, 0, 0, 0}));
}

TEST_F(RegistryHelpers, SetValueFallsBackToBackupSemanticsForPrivilegedCallers) {
  const wchar_t* locked = L"SOFTWARE\\Zentu Software\\ReadOnly";
  HKEY k;
  // Opening the key for writing is denied to this process, so the write below succeeds only by the
  // helper's fallback.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, locked, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
            ERROR_ACCESS_DENIED);
  DWORD one = 1;
  ASSERT_TRUE(reg::set_value(HKEY_LOCAL_MACHINE, locked, L"v", &one, 4, REG_DWORD)) << GetLastError();
  DWORD read = 0;
  EXPECT_TRUE(reg::get_dword(HKEY_LOCAL_MACHINE, locked, L"v", &read));
  EXPECT_EQ(read, 1u);

  // A standard user (a process the machine did not start) holds neither privilege: both
  // attempts fail, with 5.
  kq::testing::HostProcess probe("fw_utils_probe", {"reg-set", "SOFTWARE\\Zentu Software\\ReadOnly", "w"},
                                 kq::testing::HostProcess::Origin::outside_the_machine);
  std::string line;
  // The probe reports its outcome as one line, "error 5".
  ASSERT_TRUE(probe.read_line(&line));
  EXPECT_EQ(line, "error 5");
  EXPECT_FALSE(reg::exists(HKEY_LOCAL_MACHINE, locked, L"w"));
}

TEST_F(RegistryHelpers, EnumerationsAndTreeDeletion) {
  // Each path is created by writing its default value, which creates the missing keys above it as
  // well.
  for (const wchar_t* sub : {L"Tree\\B\\B1", L"Tree\\A\\A2\\A21", L"Tree\\A\\A1", L"Tree\\C"}) {
    std::wstring path = std::wstring(kKey) + L"\\" + sub;
    ASSERT_TRUE(reg::set_string(HKEY_LOCAL_MACHINE, path.c_str(), L"", L"x", REG_SZ));
  }
  std::wstring tree = std::wstring(kKey) + L"\\Tree";
  std::vector<std::wstring> names{L"stale"};
  ASSERT_TRUE(reg::enum_subkeys(HKEY_LOCAL_MACHINE, tree.c_str(), names));
  // Expected A, B, C, although B was created first.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"A", L"B", L"C"}));
  ASSERT_TRUE(reg::enum_subkeys(HKEY_LOCAL_MACHINE, (tree + L"\\C").c_str(), names));
  EXPECT_TRUE(names.empty());
  names = {L"kept"};
  // A failed enumeration leaves the vector as it was.
  EXPECT_FALSE(reg::enum_subkeys(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zentu Software\\None", names));
  EXPECT_EQ(names, std::vector<std::wstring>{L"kept"});

  DWORD v = 1;
  reg::set_value(HKEY_LOCAL_MACHINE, tree.c_str(), L"second", &v, 4, REG_DWORD);
  reg::set_value(HKEY_LOCAL_MACHINE, tree.c_str(), L"first", &v, 4, REG_BINARY);
  std::vector<reg::value_entry> values;
  ASSERT_TRUE(reg::enum_values(HKEY_LOCAL_MACHINE, tree.c_str(), values));
  ASSERT_EQ(values.size(), 2u);
  // The expected order is the order of writing, "second" before "first", not name order.
  EXPECT_EQ(values[0].name, L"second");
  EXPECT_EQ(values[0].type, DWORD(REG_DWORD));
  EXPECT_EQ(values[1].name, L"first");
  EXPECT_EQ(values[1].type, DWORD(REG_BINARY));

  // An empty or null subkey is refused rather than treated as the root itself.
  EXPECT_FALSE(reg::delete_key_tree(HKEY_LOCAL_MACHINE, L""));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(reg::delete_key_tree(HKEY_LOCAL_MACHINE, nullptr));
  ASSERT_TRUE(reg::delete_key_tree(HKEY_LOCAL_MACHINE, tree.c_str()));
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_FALSE(reg::exists(HKEY_LOCAL_MACHINE, tree.c_str(), nullptr));

  // A grandchild that may not be deleted stops the walk, depth first: A1, met before it,
  // is gone; A2, A, B and the key itself are still there.
  const std::wstring locked = L"SOFTWARE\\Zentu Software\\Locked";
  EXPECT_FALSE(reg::delete_key_tree(HKEY_LOCAL_MACHINE, locked.c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(reg::exists(HKEY_LOCAL_MACHINE, (locked + L"\\A\\A1").c_str(), nullptr));
  for (const wchar_t* kept : {L"\\A\\A2\\A21", L"\\A", L"\\B", L""})
    EXPECT_TRUE(reg::exists(HKEY_LOCAL_MACHINE, (locked + kept).c_str(), nullptr)) << kept;

  // The 32-bit view's tree goes, the 64-bit view's twin stays.
  const wchar_t* twin = L"SOFTWARE\\Zentu Software\\Twin\\Child";
  // The same path is written in both views, with different text, so deleting one view's tree can
  // be told apart.
  ASSERT_TRUE(reg::set_string(HKEY_LOCAL_MACHINE, twin, L"", L"32", REG_SZ, KEY_WOW64_32KEY));
  ASSERT_TRUE(reg::set_string(HKEY_LOCAL_MACHINE, twin, L"", L"64", REG_SZ, KEY_WOW64_64KEY));
  ASSERT_TRUE(reg::delete_key_tree(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zentu Software\\Twin", KEY_WOW64_32KEY));
  EXPECT_FALSE(reg::exists(HKEY_LOCAL_MACHINE, twin, nullptr, KEY_WOW64_32KEY));
  std::wstring text;
  EXPECT_TRUE(reg::get_string(HKEY_LOCAL_MACHINE, twin, L"", text, KEY_WOW64_64KEY));
  EXPECT_EQ(text, L"64");
}

// The wrapper returns error codes instead of bools: 0 on success, otherwise the code the helpers
// leave as last error.
TEST_F(RegistryHelpers, WrapperReturnsTheHelpersCodes) {
  reg::CRegistryWrapper wrapper;
  reg::IRegistryWrapper& r = wrapper;
  EXPECT_EQ(r.SetDword(HKEY_LOCAL_MACHINE, kKey, L"d", 9, 0), 0u);
  EXPECT_EQ(r.SetQword(HKEY_LOCAL_MACHINE, kKey, L"q", 1ull << 40, 0), 0u);
  EXPECT_EQ(r.SetString(HKEY_LOCAL_MACHINE, kKey, L"s", L"text", REG_EXPAND_SZ, 0), 0u);
  DWORD d = 0;
  uint64_t q = 0;
  std::wstring s;
  EXPECT_EQ(r.GetDword(HKEY_LOCAL_MACHINE, kKey, L"d", &d, 0), 0u);
  EXPECT_EQ(d, 9u);
  EXPECT_EQ(r.GetQword(HKEY_LOCAL_MACHINE, kKey, L"q", &q, 0), 0u);
  EXPECT_EQ(q, 1ull << 40);
  EXPECT_EQ(r.GetDword(HKEY_LOCAL_MACHINE, kKey, L"q", &d, 0), DWORD(ERROR_INVALID_DATA));
  EXPECT_EQ(r.GetString(HKEY_LOCAL_MACHINE, kKey, L"s", s, 0), 0u);
  EXPECT_EQ(s, L"text");
  EXPECT_EQ(r.GetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zentu Software\\Denied", L"v", s, 0), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(r.Exists(HKEY_LOCAL_MACHINE, kKey, L"d", 0));
  EXPECT_EQ(r.DeleteValue(HKEY_LOCAL_MACHINE, kKey, L"d", 0), 0u);
  EXPECT_FALSE(r.Exists(HKEY_LOCAL_MACHINE, kKey, L"d", 0));
  EXPECT_EQ(r.DeleteValue(HKEY_LOCAL_MACHINE, kKey, L"d", 0), DWORD(ERROR_FILE_NOT_FOUND));
  // An empty subkey is refused with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(r.DeleteValue(HKEY_LOCAL_MACHINE, L"", L"d", 0), DWORD(ERROR_INVALID_PARAMETER));
  // Deletes kKey itself; TearDown still closes key_.
  EXPECT_EQ(r.DeleteKey(HKEY_LOCAL_MACHINE, kKey, 0), 0u);
  EXPECT_FALSE(r.Exists(HKEY_LOCAL_MACHINE, kKey, nullptr, 0));
}

}  // namespace
