// The generated names: read from the network-profile module's string table (English
// defaults without it), the basic-name test of each class, and the suggested name.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "nlm_fixture.h"
#include "tyk/framework/nevo/network_name_generator.h"

namespace nevo_engine_test {
namespace {

using namespace tyk::nevo;

// Builds a profile with only the friendly name and class set, so each case differs from the others
// in just those two fields.
network_profile named(const wchar_t* name, int network_class) {
  network_profile p;
  p.network_friendly_name = name;
  p.network_class = network_class;
  return p;
}

std::shared_ptr<nevo_connection> through(const wchar_t* guid_text, const wchar_t* dns_suffix, const char* ssid,
                                         const wchar_t* friendly_name) {
  auto c = std::make_shared<nevo_connection>();
  c->adapter.adapter_guid = guid(guid_text);
  c->adapter.dns_suffix = dns_suffix;
  c->adapter.ssid = ssid;
  c->adapter.friendly_name = friendly_name;
  return c;
}

class NameGeneratorTest : public EngineTest {};

// The basic names of class 2 are the identified text, optionally followed by spaces and then
// digits; class 3 accepts only the unidentified text, class 1 only the identifying text, and class
// 4 none of them.
TEST_F(NameGeneratorTest, BasicNamesOfEachClass) {
  network_name_generator names(process_logger(), {});
  EXPECT_EQ(names.identified_name(), L"Network");  // the image's module
  EXPECT_EQ(names.identifying_name(), L"Identifying...");
  EXPECT_EQ(names.unidentified_name(), L"Unidentified network");
  // The name, the network class and whether has_basic_name should accept the pair. For example,
  // "Network 2a" with class 2 is rejected for the trailing letter, and "Network 2" with class 3 is
  // rejected because of its class.
  struct Case {
    const wchar_t* name;
    int network_class;
    bool basic;
  } cases[] = {
      {L"Network", 2, true},         {L"Network 2", 2, true},   {L"Network2", 2, true},
      {L"Network   12", 2, true},    {L"Network  ", 2, true},   {L"network", 2, false},
      {L"Network x", 2, false},      {L"Network 1 2", 2, false}, {L"Network 2a", 2, false},
      {L"Network -2", 2, false},     {L"Netw", 2, false},       {L"Network 2", 3, false},
      {L"Unidentified network", 3, true}, {L"Identifying...", 1, true}, {L"Network", 4, false},
  };
  // The trace message narrows each wide character to one byte; this prints readably because every
  // name in the table is ASCII.
  for (const Case& c : cases)
    EXPECT_EQ(names.has_basic_name(named(c.name, c.network_class)), c.basic)
        << std::string(c.name, c.name + wcslen(c.name)) << " class " << c.network_class;
}

// The fallback to the profile's own name happens only when there are no connections at all. Once
// connections exist, the SSID beats a friendly name, and a DNS suffix beats the SSID.
TEST_F(NameGeneratorTest, SuggestedNamePrefersDnsSuffixThenSsidThenFriendlyName) {
  network_name_generator names(process_logger(), {});
  network_profile p = named(L"Network", 2);
  EXPECT_EQ(names.get_suggested_name(p), L"Network");  // no connections: its own name
  // The SSID bytes are decoded as UTF-8: the two bytes after "Cafe " come back as the single wide
  // character in the expected name.
  p.connections.insert(through(L"{00000000-0000-0000-0000-000000000001}", L"", "Cafe \xC3\xA9", L"Wi-Fi"));
  p.connections.insert(through(L"{00000000-0000-0000-0000-000000000002}", L"", "", L"Ethernet"));
  EXPECT_EQ(names.get_suggested_name(p), L"Cafe \u00e9");
  p.connections.insert(through(L"{00000000-0000-0000-0000-000000000003}", L"corp.example", "", L"Dock"));
  p.connections.insert(through(L"{00000000-0000-0000-0000-000000000004}", L"other.example", "", L"Dock 2"));
  EXPECT_EQ(names.get_suggested_name(p), L"corp.example");  // the first suffix in adapter order
  // A connection whose suffix, SSID and friendly name are all empty yields an empty suggestion,
  // not the profile's own "Network".
  network_profile bare = named(L"Network", 2);
  bare.connections.insert(through(L"{00000000-0000-0000-0000-000000000005}", L"", "", L""));
  EXPECT_EQ(names.get_suggested_name(bare), L"");
}

// Reports Windows 7's version, so the generator looks for a module that the image lacks.
class NameGeneratorWithoutModuleTest : public EngineTest {
 protected:
  // Windows 7 looks for "netprofm.dll", which this image does not have.
  Json::Value extra_image() const override {
    return kq::testing::json(R"({"os": {"major": 6, "minor": 1, "build": 7601}})");
  }
};

// The failed load is logged with code 126, and all three texts fall back to English.
TEST_F(NameGeneratorWithoutModuleTest, EnglishDefaults) {
  network_name_generator names(process_logger(), {});
  EXPECT_EQ(names.identified_name(), L"Network");
  EXPECT_EQ(names.identifying_name(), L"Identifying...");
  EXPECT_EQ(names.unidentified_name(), L"Unidentified network");
  EXPECT_EQ(count_logged("network_name_generator.fail load NLM dll, using default English values for generated names "
                         "[dll:'netprofm.dll', code:126]"),
            1u);
}

// The image ships the module with only strings 200 and 204, so exactly one of the three texts can
// be found.
class LocalisedNameGeneratorTest : public EngineTest {
 protected:
  // A localised module that lacks the identifying text.
  Json::Value extra_image() const override {
    return kq::testing::json(R"({"files": [{"path": "C:\\Windows\\System32\\netprofmsvc.dll",
        "content": "{\"strings\": {\"200\": \"Netzwerk\", \"204\": \"Nicht identifiziertes Netzwerk\"}}"}]})");
  }
};

// Each text is looked up on its own, so one missing string (logged with code 1814) leaves the
// other two localised. The basic-name test follows the loaded identified text: "Netzwerk 3" is
// basic, while the English "Network 3" no longer is.
TEST_F(LocalisedNameGeneratorTest, TextsOfTheModuleAndTheDefaultOfAMissingOne) {
  network_name_generator names(process_logger(), {});
  EXPECT_EQ(names.identified_name(), L"Netzwerk");
  EXPECT_EQ(names.unidentified_name(), L"Nicht identifiziertes Netzwerk");
  EXPECT_EQ(names.identifying_name(), L"Identifying...");
  EXPECT_TRUE(names.has_basic_name(named(L"Netzwerk 3", 2)));
  EXPECT_FALSE(names.has_basic_name(named(L"Network 3", 2)));
  EXPECT_EQ(count_logged("failed to load string resource for IDENTIFYING network generated name, using default "
                         "(English), [code:1814]"),
            1u);
}

}  // namespace
}  // namespace nevo_engine_test
