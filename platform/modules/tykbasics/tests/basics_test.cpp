// The maker's common library: hardware identifier, shared mutexes, file signatures and
// digests, initialisation.
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "kq/testing/machine_test.h"
#include "kq/testing/signing.h"
#include "tyk/basics.h"

namespace {

const char kOverrides[] = R"({"libraries": [{"folder": "C:\\Windows\\System32", "names": ["tykbasics"]}]})";

class BasicsTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override { return kq::testing::json(kOverrides); }
  template <class F>
  F function(const char* name) {
    if (!library_) library_ = LoadLibraryW(L"tykbasics.dll");
    return reinterpret_cast<F>(GetProcAddress(library_, name));
  }
  HMODULE library_ = nullptr;
};

using Id = std::array<BYTE, 32>;

TEST_F(BasicsTest, HardwareIdIsAStableHashOfTheMachine) {
  auto get = function<decltype(&::GetHardwareId)>("GetHardwareId");
  ASSERT_NE(get, nullptr);
  Id first{}, again{}, short_id{};
  ASSERT_EQ(get(short_id.data(), first.data()), 0);
  ASSERT_EQ(get(nullptr, again.data()), 0);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, Id{});
  EXPECT_NE(std::memcmp(first.data(), short_id.data(), 16), 0);
  EXPECT_EQ(std::all_of(short_id.begin() + 16, short_id.end(), [](BYTE b) { return b == 0; }), true);

  // Another machine, another identifier.
  Id other{};
  {
    Json::Value overrides = kq::testing::json(kOverrides);
    overrides["computer_name"] = "KQ-OTHER";
    kq::testing::TempMachine machine(overrides);
    ASSERT_EQ(get(nullptr, other.data()), 0);
  }
  EXPECT_NE(first, other);
}

TEST_F(BasicsTest, SharedMutexIsOneObjectPerIdentifier) {
  auto create = function<decltype(&::secCreateSharedMutex)>("secCreateSharedMutex");
  ASSERT_NE(create, nullptr);
  HANDLE first = create(nullptr, FALSE, 0xAB12, TRUE);
  ASSERT_NE(first, nullptr);
  HANDLE second = create(nullptr, FALSE, 0xAB12, TRUE);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  ASSERT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  DWORD other_wait = 0;
  std::thread([&] { other_wait = WaitForSingleObject(second, 0); }).join();
  EXPECT_EQ(other_wait, static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(ReleaseMutex(first));
  HANDLE unrelated = create(nullptr, FALSE, 0xAB13, TRUE);
  EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  for (HANDLE h : {first, second, unrelated}) CloseHandle(h);
}

TEST_F(BasicsTest, InitialisationNeedsAnAttachedUser) {
  auto main = function<decltype(&::tykbasicsDllMain)>("tykbasicsDllMain");
  auto init = function<decltype(&::basicsInit)>("basicsInit");
  auto release = function<decltype(&::basicsFree)>("basicsFree");
  ASSERT_TRUE(main && init && release);
  EXPECT_EQ(init(4), ERROR_INVALID_STATE);
  EXPECT_EQ(main(1, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(init(4), 0);
  release(0);
  EXPECT_EQ(main(0, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(init(4), ERROR_INVALID_STATE);
  EXPECT_EQ(main(7, nullptr, nullptr, nullptr), ERROR_INVALID_PARAMETER);
}

// Writes a file of the machine through the file API.
void write_machine_file(const wchar_t* path, const std::string& bytes) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  CloseHandle(file);
}

TEST_F(BasicsTest, FileSignaturesAreCheckedAgainstTheSelectedKeySets) {
  auto verify = function<decltype(&::DSA_FileVerify)>("DSA_FileVerify");
  auto verify_block = function<decltype(&::DSA_BlockVerify)>("DSA_BlockVerify");
  ASSERT_NE(verify, nullptr);
  ASSERT_NE(verify_block, nullptr);
  const std::string content = "MZ installer bytes \x01\x02\x03";
  std::string tampered = kq::testing::signed_content(content);
  tampered[3] ^= 0x20;
  std::string truncated = kq::testing::signed_content(content);
  truncated.pop_back();
  struct Case {
    const char* what;
    std::string bytes;
    DWORD selection;
    int genuine;
  } cases[] = {
      {"signed by key set 1, set 1 selected", kq::testing::signed_content(content), 0x2, 1},
      {"among other sets", kq::testing::signed_content(content), 0xF, 1},
      {"set 1 not selected", kq::testing::signed_content(content), 0x1 | 0x4 | 0x8, 0},
      {"a set the machine has no key for", kq::testing::signed_content(content, 3), 0xF, 0},
      {"content changed", tampered, 0x2, 0},
      {"block cut short", truncated, 0x2, 0},
      {"no block", content, 0x2, 0},
      {"empty", "", 0x2, 0},
  };
  for (const auto& c : cases) {
    write_machine_file(L"C:\\ProgramData\\signed.bin", c.bytes);
    EXPECT_EQ(verify(L"C:\\ProgramData\\signed.bin", 0, c.selection, 0, 0) != 0, c.genuine != 0) << c.what;
    // The same bytes in memory answer alike.
    EXPECT_EQ(verify_block(reinterpret_cast<const BYTE*>(c.bytes.data()), static_cast<DWORD>(c.bytes.size()),
                           c.selection, 0, 0) != 0,
              c.genuine != 0)
        << c.what << " (in memory)";
  }
  EXPECT_EQ(verify_block(nullptr, 0, 0x2, 0, 0), 0);
  EXPECT_EQ(verify(L"C:\\ProgramData\\missing.bin", 0, 0x2, 0, 0), 0);

  // A file somebody still writes is not read.
  write_machine_file(L"C:\\ProgramData\\signed.bin", kq::testing::signed_content(content));
  HANDLE writer = CreateFileW(L"C:\\ProgramData\\signed.bin", GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(verify(L"C:\\ProgramData\\signed.bin", 0, 0x2, 0, 0), 0);
  CloseHandle(writer);
  EXPECT_NE(verify(L"C:\\ProgramData\\signed.bin", 0, 0x2, 0, 0), 0);
}

TEST_F(BasicsTest, DigestOfAFileByName) {
  auto digest_of = function<decltype(&::sha256GenerateFromName)>("sha256GenerateFromName");
  ASSERT_NE(digest_of, nullptr);
  std::string content(200000, 'k');
  content += "end";
  write_machine_file(L"C:\\ProgramData\\big.bin", content);
  std::array<BYTE, 32> digest{};
  ASSERT_EQ(digest_of(L"C:\\ProgramData\\big.bin", digest.data()), 0);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (BYTE b : digest) hex += std::string{kDigits[b >> 4], kDigits[b & 15]};
  EXPECT_EQ(hex, kq::testing::sha256_hex(content));

  std::array<BYTE, 32> untouched{};
  untouched.fill(0xEE);
  EXPECT_EQ(digest_of(L"C:\\ProgramData\\missing.bin", untouched.data()), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(untouched[0], 0xEE);
  EXPECT_EQ(digest_of(L"C:\\ProgramData\\big.bin", nullptr), ERROR_INVALID_PARAMETER);
}

}  // namespace
