/*
 * Tests that read proxy settings from an INI file and that compose the user-and-password pair.
 * Each case writes its own lines under the [ProxySettings] section header and then reads them into
 * a fresh object, so every key a case leaves out must come back with its default value. The
 * fixture makes the folder layout that ReadFromIni looks in: a setup subfolder under the folder it
 * is given.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "kq/testing/machine_test.h"
#include "tyk/net/net_settings.h"
#include "utils/base64.h"

namespace {

constexpr wchar_t kFolder[] = L"C:\\ProgramData\\KqProxyTest";

class ProxyFile : public kq::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // Neither return value is checked, so a folder left over from an earlier test is simply
    // reused.
    CreateDirectoryW(kFolder, nullptr);
    CreateDirectoryW((std::wstring(kFolder) + L"\\setup").c_str(), nullptr);
  }
  // Writes the given lines after the section header, then reads them into a new object, so one
  // case's keys cannot reach another case.
  tyk::net::ProxySettings read(const std::string& lines) {
    write_file(std::wstring(kFolder) + L"\\setup\\Proxy.ini", "[ProxySettings]\r\n" + lines);
    tyk::net::ProxySettings proxy;
    proxy.ReadFromIni(kFolder);
    return proxy;
  }
};

// Encodes the raw bytes of a narrow string, which is how a UserPass value is built here.
std::string base64_of(const std::string& text) {
  auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  return tyk::base64::encode(bytes, bytes + text.size());
}

TEST_F(ProxyFile, EveryKeyAsTheInstallerWritesIt) {
  // The password goes in as base64 of UTF-8 bytes and must come back as the matching wide string.
  tyk::net::ProxySettings proxy = read("ProxyType=2\r\nAuthorization=1\r\nPort=3128\r\nProxyName=proxy.kit.test\r\n"
                                       "UserName=u\r\nUserPass=" + base64_of("p\xC3\xA4ss") + "\r\n");
  EXPECT_EQ(proxy.type, 2);
  EXPECT_EQ(proxy.authorization, 1);
  EXPECT_EQ(proxy.port, 3128);
  EXPECT_EQ(proxy.name, L"proxy.kit.test");
  EXPECT_EQ(proxy.userName, L"u");
  EXPECT_EQ(proxy.password, L"p\u00E4ss");
  EXPECT_TRUE(proxy.fallback) << "no Fallback key";
}

TEST_F(ProxyFile, ValuesOutOfShape) {
  struct Case {
    const char* lines;
    uint16_t port;
    bool fallback;
    const wchar_t* password;
  };
  // Each row writes one key, and the others keep their defaults: port 8080, fallback true, empty
  // password. 70000 is 0x11170, so the low 16 bits are 0x1170, which is 4464. A port that is not a
  // number, or a password that is not valid base64, leaves the default.
  const Case cases[] = {
      {"Fallback=0\r\n", 8080, false, L""},
      {"Port=70000\r\n", 4464, true, L""},  // the low 16 bits
      {"Port=65535\r\n", 65535, true, L""},
      {"Port=eighty\r\n", 8080, true, L""},
      {"UserPass=abc\r\n", 8080, true, L""},  // no multiple of 4: no password
      {"UserPass=\r\n", 8080, true, L""},
  };
  for (const auto& c : cases) {
    tyk::net::ProxySettings proxy = read(c.lines);
    EXPECT_EQ(proxy.port, c.port) << c.lines;
    EXPECT_EQ(proxy.fallback, c.fallback) << c.lines;
    EXPECT_EQ(proxy.password, c.password) << c.lines;
  }
}

TEST_F(ProxyFile, AMissingFileResetsAFilledObjectToTheDefaults) {
  tyk::net::ProxySettings proxy;
  proxy.type = 3;
  proxy.authorization = 2;
  proxy.port = 1;
  proxy.name = proxy.userName = proxy.password = L"x";
  proxy.fallback = false;
  // This folder has no setup file, so every field goes back to its default, including the fields
  // set just above.
  proxy.ReadFromIni(L"C:\\ProgramData\\Nowhere");
  const tyk::net::ProxySettings defaults;
  EXPECT_EQ(proxy.type, defaults.type);
  EXPECT_EQ(proxy.authorization, defaults.authorization);
  EXPECT_EQ(proxy.port, 8080);
  EXPECT_EQ(proxy.name + proxy.userName + proxy.password, L"");
  EXPECT_TRUE(proxy.fallback);
}

TEST(ProxyAddress, UserAndPasswordJoinedByOneColon) {
  tyk::net::ProxySettings proxy;
  // The colon is there even when both parts are empty, and a colon inside the password is not
  // escaped.
  EXPECT_EQ(proxy.GetProxyAddress(), L":");
  proxy.userName = L"user";
  EXPECT_EQ(proxy.GetProxyAddress(), L"user:");
  proxy.password = L"p:w";
  EXPECT_EQ(proxy.GetProxyAddress(), L"user:p:w");
}

}  // namespace
