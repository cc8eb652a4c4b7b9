// The product-information records on the wire: only set fields, in field order; unknown
// fields and out-of-range enum values kept as raw bytes and written back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tyk/framework/gpb/sarnovi/installation.pb.h"
#include "tyk/framework/gpb/sarnovi/kelvaran.pb.h"
#include "tyk/framework/gpb/sarnovi/product.pb.h"

namespace {

namespace proto = tyk::sarnovi::proto;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(SarnoviRecords, WireFormOfTheRecordsAsTheIdentityFillsThem) {
  proto::Product code_only;
  code_only.set_product_code(154);

  proto::Product negative;
  negative.set_product_code(154);
  negative.set_setup_version(-1);

  proto::Product full;
  full.set_product_code(154);
  full.set_product_subcode(1);
  full.set_cookie("c");
  full.set_language("en-US");
  full.set_setup_version(35);
  full.set_version("2.1.35.0");

  proto::Kelvaran no_client;
  no_client.set_config_id(0);
  no_client.set_config_version(0);

  proto::Kelvaran named;
  named.set_config_id(-2);
  named.set_config_name("cfg");
  named.set_config_version(7);

  proto::Installation installation;
  installation.set_install_time(int64_t{1700000000} * 1000);
  installation.set_type(proto::Installation::UPDATE);
  installation.set_cookie("k");

  struct Case {
    const char* what;
    std::string wire;
    std::string expected;
  } cases[] = {
      {"product code only", code_only.SerializeAsString(), bytes({0x08, 0x9A, 0x01})},
      {"a negative int32 is a ten-byte varint", negative.SerializeAsString(),
       bytes({0x08, 0x9A, 0x01, 0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"fields in number order", full.SerializeAsString(),
       bytes({0x08, 0x9A, 0x01, 0x10, 0x01, 0x2A, 0x05, 'e', 'n', '-', 'U', 'S', 0x32, 0x08, '2', '.', '1', '.', '3', '5',
              '.', '0', 0x40, 0x23, 0x4A, 0x01, 'c'})},
      {"no remote configuration is never empty", no_client.SerializeAsString(), bytes({0x08, 0x00, 0x18, 0x00})},
      {"a named configuration", named.SerializeAsString(),
       bytes({0x08, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x12, 0x03, 'c', 'f', 'g', 0x18, 0x07})},
      {"installation", installation.SerializeAsString(),
       bytes({0x0A, 0x01, 'k', 0x10, 0x80, 0xD0, 0x95, 0xFF, 0xBC, 0x31, 0x18, 0x04})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.wire, c.expected) << c.what;
  EXPECT_EQ(proto::Product().GetTypeName(), "tyk.sarnovi.proto.Product");
  EXPECT_EQ(proto::Installation().GetTypeName(), "tyk.sarnovi.proto.Installation");
  EXPECT_EQ(proto::Kelvaran().GetTypeName(), "tyk.sarnovi.proto.Kelvaran");
}

TEST(SarnoviRecords, UnsetFieldsHaveTheirDefaults) {
  proto::Product product;
  EXPECT_EQ(product.product_code(), 0);
  EXPECT_EQ(product.language(), "");
  EXPECT_EQ(product.field_13(), proto::Product::FIELD_13_VALUE_1);
  EXPECT_EQ(product.ByteSizeLong(), 0u);
  proto::Installation installation;
  EXPECT_EQ(installation.type(), proto::Installation::INSTALL);
  EXPECT_FALSE(installation.has_type());
}

TEST(SarnoviRecords, UnknownFieldsAndEnumValuesTravelAsRawBytes) {
  // type 11 is outside InstallationType; field 9 is not one of the record's.
  const std::string wire = bytes({0x10, 0x05, 0x18, 0x0B, 0x48, 0x2A});
  proto::Installation parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  EXPECT_FALSE(parsed.has_type());
  EXPECT_EQ(parsed.type(), proto::Installation::INSTALL);
  EXPECT_EQ(parsed.install_time(), 5);
  // The defined field first, then the raw bytes in the order they came.
  EXPECT_EQ(parsed.SerializeAsString(), bytes({0x10, 0x05, 0x18, 0x0B, 0x48, 0x2A}));

  proto::Installation in_range;
  ASSERT_TRUE(in_range.ParseFromString(bytes({0x18, 0x0A})));
  EXPECT_TRUE(in_range.has_type());
  EXPECT_EQ(in_range.type(), proto::Installation::INSTALLATION_TYPE_10);
}

}  // namespace
