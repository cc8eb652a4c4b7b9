// The client-parameters message: its schema as the descriptor reports it (kinds, numbers,
// packed lists, the product's fields, names letter for letter), filling it by field name
// through reflection, and its bytes on the wire.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tyk/framework/gpb/ipm/ipm.pb.h"

namespace {

using com::zentu::ipm::ClientParameters;
using google::protobuf::FieldDescriptor;

// Each int becomes one byte by truncation to char, so bytes above 0x7F such as 0xFF can be written
// as plain numbers.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// count copies of one byte, for the runs of 0xFF in negative varints.
std::string repeat(int value, int count) { return std::string(static_cast<size_t>(count), static_cast<char>(value)); }

// Renders each byte as two uppercase hex digits separated by spaces, so a failed comparison of
// wire bytes prints readably; empty input gives an empty string.
std::string hex(const std::string& data) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : data) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Merges into whatever the message already holds and skips the required-field check; false means
// malformed input, and MergeClearAndCopy relies on the merge to add an unknown field to a filled
// message.
bool parse(const std::string& data, ClientParameters& message) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(data.data()), static_cast<int>(data.size()));
  return message.MergePartialFromCodedStream(&in);
}

// "optional int64", "repeated string", "repeated int32 packed".
std::string kind(const FieldDescriptor& field) {
  // Every non-repeated field is called optional, a required one too, which is why the schema test
  // checks is_required separately.
  std::string text = field.is_repeated() ? "repeated " : "optional ";
  text += field.type_name();
  if (field.is_packed()) text += " packed";
  return text;
}

// Throws instead of returning null, so a misspelt name fails the test at once instead of being
// dereferenced.
const FieldDescriptor& field_named(const std::string& name) {
  const FieldDescriptor* field = ClientParameters::descriptor()->FindFieldByName(name);
  if (!field) throw std::invalid_argument("no field " + name);
  return *field;
}

TEST(ClientParametersSchema, KindsNumbersAndPackedLists) {
  const google::protobuf::Descriptor& message = *ClientParameters::descriptor();
  EXPECT_EQ(message.full_name(), "com.zentu.ipm.ClientParameters");
  EXPECT_EQ(message.file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  // The file holds this one message and imports nothing; proto2 gives singular fields the presence
  // that later tests rely on.
  EXPECT_EQ(message.file()->dependency_count(), 0);
  EXPECT_EQ(message.file()->message_type_count(), 1);
  EXPECT_EQ(message.file()->enum_type_count(), 0);
  EXPECT_EQ(message.file()->extension_count(), 0);
  EXPECT_EQ(message.nested_type_count() + message.enum_type_count() + message.extension_count() +
                message.oneof_decl_count() + message.reserved_range_count() + message.extension_range_count(),
            0);

  std::map<std::string, int> kinds;
  std::map<std::string, int> packed;
  std::set<int> numbers;
  int previous = 0;
  for (int i = 0; i < message.field_count(); ++i) {
    const FieldDescriptor& field = *message.field(i);
    ++kinds[kind(field)];
    // previous starts at 0, so numbers must start above 0 and strictly rise, which also rules out
    // duplicates.
    EXPECT_GT(field.number(), previous) << field.name() << ": numbers rise in the order of the schema";
    previous = field.number();
    numbers.insert(field.number());
    EXPECT_FALSE(field.is_required()) << field.name();
    EXPECT_FALSE(field.has_default_value()) << field.name();
    if (field.is_packed()) packed[field.name()] = field.number();
  }
  // 682 = 394 + 226 + 41 + 15 + 6, the counts in the kinds table below.
  EXPECT_EQ(message.field_count(), 682);
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"optional int64", 394},
                                               {"optional string", 226},
                                               {"optional bool", 41},
                                               {"repeated string", 15},
                                               {"repeated int32 packed", 6}}));
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 1015);
  // Numbers span 1 to 1015, so 1015 - 682 = 333 numbers in that range have no field.
  EXPECT_EQ(1015 - static_cast<int>(numbers.size()), 333) << "numbers left unassigned";
  // Only the repeated int32 fields are packed; repeated strings cannot be, since packing applies
  // to numeric scalars only.
  EXPECT_EQ(packed, (std::map<std::string, int>{{"OSVersion", 12},
                                                {"FlashVersion", 35},
                                                {"UIVersion", 694},
                                                {"ApplicationVersion", 719},
                                                {"HubletBoxFirmwareVersion", 859},
                                                {"AVRunningVersion", 872}}));

  // A name says nothing of the type.
  std::map<std::string, int> is_fields;
  for (int i = 0; i < message.field_count(); ++i) {
    const std::string& name = message.field(i)->name();
    // The capital after Is keeps words such as Issue out of the count.
    if (name.size() > 2 && name.compare(0, 2, "Is") == 0 && std::isupper(static_cast<unsigned char>(name[2])))
      ++is_fields[kind(*message.field(i))];
  }
  EXPECT_EQ(is_fields,
            (std::map<std::string, int>{{"optional int64", 15}, {"optional string", 1}, {"optional bool", 7}}));
  EXPECT_EQ(kind(field_named("IsChromeInstalledByZentu")), "optional string");
}

TEST(ClientParametersSchema, TheProductsFieldsAndNamesLetterForLetter) {
  struct Row {
    const char* name;
    int number;
    const char* kind;
  } rows[] = {
      {"Product", 1, "optional int64"},
      {"ProductVersionPrimary", 2, "optional int64"},
      {"ProductVersionSecondary", 3, "optional int64"},
      {"ProductBuildNumber", 4, "optional int64"},
      {"BuildName", 5, "repeated string"},
      {"ProgramLanguageIsoCode", 10, "optional string"},
      {"OSRegionalSettings", 11, "optional string"},
      {"OSVersion", 12, "repeated int32 packed"},
      {"InstallationAge", 17, "optional int64"},
      {"ActionType", 34, "optional int64"},
      {"HardwareGuid", 57, "optional string"},
      {"IsSalesOnlineContentEnabled", 120, "optional int64"},
      {"Midex", 144, "optional string"},
      {"IsThirdPartyOfferEnabled", 651, "optional int64"},
      {"IsProductDevelopmentResearchEnabled", 652, "optional int64"},
      {"IsThirdPartyAnalyticsEnabled", 705, "optional int64"},
      {"VersionType", 781, "optional string"},
  };
  // ASSERT leaves the test at a missing field, so the next lines never dereference null.
  for (const auto& r : rows) {
    const FieldDescriptor* field = ClientParameters::descriptor()->FindFieldByName(r.name);
    ASSERT_NE(field, nullptr) << r.name;
    EXPECT_EQ(field->number(), r.number) << r.name;
    EXPECT_EQ(kind(*field), r.kind) << r.name;
  }
  // The misspellings are the servers' vocabulary; the right spellings find nothing, and
  // neither does another case.
  const std::pair<const char*, const char*> spellings[] = {
      {"ExpiringLincensesCount", "ExpiringLicensesCount"},
      {"TraficSource", "TrafficSource"},
      {"FranceBussinessRegistrationType", "FranceBusinessRegistrationType"},
      {"QuestionUsageLenght", "QuestionUsageLength"},
      {"PasswordsPromt", "PasswordsPrompt"},
      {"TimeSinceLastSalesMesage", "TimeSinceLastSalesMessage"},
      {"TimeSinceLastCrossOfferMesage", "TimeSinceLastCrossOfferMessage"},
      {"AavInstalldDate", "AavInstalledDate"},
      {"BusinessConsoleSubcriptionType", "BusinessConsoleSubscriptionType"},
      {"KoraProductsRegistredToKoraCount", "KoraProductsRegisteredToKoraCount"},
      {"IsScxCleanSuccessfull", "IsScxCleanSuccessful"},
      {"TotalNumberofEngagements", "TotalNumberOfEngagements"},
      {"OSVersion", "osversion"},
  };
  // FindFieldByName matches exactly and by case, so each schema spelling must resolve and the
  // corrected or recased one must not.
  for (const auto& [schema, other] : spellings) {
    EXPECT_NE(ClientParameters::descriptor()->FindFieldByName(schema), nullptr) << schema;
    EXPECT_EQ(ClientParameters::descriptor()->FindFieldByName(other), nullptr) << other;
  }
}

TEST(ClientParametersReflection, EveryProductFieldIsFilledByItsName) {
  // Each value as the parameter table delivers it, put in by the field's type.
  struct Value {
    const char* field;
    int64_t number;
    const char* text;
  } values[] = {
      {"ActionType", 1, nullptr},
      {"Product", 134, nullptr},
      {"ProductVersionPrimary", 5, nullptr},
      {"ProductVersionSecondary", 12, nullptr},
      {"ProductBuildNumber", 1234, nullptr},
      {"VersionType", 0, "Beta"},
      {"ProgramLanguageIsoCode", 0, "en"},
      {"OSRegionalSettings", 0, "en-us"},
      {"OSVersion", 10, nullptr},
      {"HardwareGuid", 0, "5c0d9a4e-7b21-4f3a-9e86-0d2f41c7a9b3"},
      {"Midex", 0, "0123456789abcdef0123456789abcdef"},
      {"BuildName", 0, "kq-default"},
      {"InstallationAge", 1, nullptr},
      {"IsSalesOnlineContentEnabled", 1, nullptr},
      {"IsProductDevelopmentResearchEnabled", 0, nullptr},
      {"IsThirdPartyOfferEnabled", 1, nullptr},
      {"IsThirdPartyAnalyticsEnabled", 0, nullptr},
  };
  ClientParameters message;
  const google::protobuf::Reflection& reflection = *message.GetReflection();
  for (const auto& v : values) {
    const FieldDescriptor& field = field_named(v.field);
    // Dispatches on the C++ type to the matching setter: the singular int64 fields through
    // SetInt64, the packed int32 list OSVersion through AddInt32, and strings through Set or Add
    // by repetition; any other type is reported as a failure.
    switch (field.cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT64: reflection.SetInt64(&message, &field, v.number); break;
      // The int64 is narrowed to int32; 10 fits unchanged.
      case FieldDescriptor::CPPTYPE_INT32: reflection.AddInt32(&message, &field, static_cast<int32_t>(v.number)); break;
      case FieldDescriptor::CPPTYPE_STRING:
        if (field.is_repeated()) reflection.AddString(&message, &field, v.text);
        else reflection.SetString(&message, &field, v.text);
        break;
      default: ADD_FAILURE() << v.field << " has another type";
    }
  }
  for (const auto& v : values) {
    const FieldDescriptor& field = field_named(v.field);
    // A repeated field counts as filled when it holds exactly the one element added, a singular
    // one when its presence is set.
    EXPECT_TRUE(field.is_repeated() ? reflection.FieldSize(message, &field) == 1 : reflection.HasField(message, &field))
        << v.field;
  }
  std::vector<const FieldDescriptor*> present;
  reflection.ListFields(message, &present);
  // ListFields returns only present fields, so 17 entries means the loop set nothing else.
  EXPECT_EQ(present.size(), std::size(values)) << "no other field";
  EXPECT_EQ(message.product(), 134);
  EXPECT_EQ(message.isproductdevelopmentresearchenabled(), 0);
  // Setting 0 marks the field present although 0 is also its default.
  EXPECT_TRUE(message.has_isproductdevelopmentresearchenabled()) << "0 is present";
  EXPECT_EQ(message.osversion(0), 10);
  EXPECT_EQ(message.buildname(0), "kq-default");
  EXPECT_EQ(message.versiontype(), "Beta");

  // The other types the schema uses.
  const FieldDescriptor& flag = field_named("ScheduledSmartScan");
  // optional bool is the one kind the table above does not use.
  reflection.SetBool(&message, &flag, true);
  EXPECT_TRUE(message.scheduledsmartscan());
}

TEST(ClientParametersWire, BytesOfSetFields) {
  ClientParameters empty, one, zero, version, negative_version, empty_version, type, names, last, age;
  one.set_product(1);
  // Product 0 is still written, because a set proto2 field is present whatever its value.
  zero.set_product(0);
  version.add_osversion(10);
  version.add_osversion(0);
  // A negative int32 is sign-extended to 64 bits, so -1 takes ten varint bytes, nine 0xFF and a
  // final 0x01, and the packed length is 0x0A.
  negative_version.add_osversion(-1);
  // Creates the list without elements; an empty packed list writes no bytes at all.
  empty_version.mutable_osversion();
  type.set_versiontype("release");
  names.add_buildname("a");
  names.add_buildname("b");
  last.set_segment("x");
  age.set_installationage(-1);
  // Each key is the field number shifted left by 3 with the wire type in the low bits, as a
  // varint: Product 1 << 3 | 0 = 0x08, OSVersion 12 << 3 | 2 = 0x62, BuildName 0x2A, VersionType
  // 781 << 3 | 2 = 6250 = EA 30, Segment 1015 gives 8122 = BA 3F, InstallationAge 17 gives 136 =
  // 88 01.
  struct Case {
    const char* what;
    const ClientParameters& message;
    std::string expected;
  } cases[] = {
      {"an empty message", empty, ""},
      {"Product 1", one, bytes({0x08, 0x01})},
      {"Product 0 is present", zero, bytes({0x08, 0x00})},
      {"OSVersion 10 and 0, packed", version, bytes({0x62, 0x02, 0x0A, 0x00})},
      {"OSVersion -1", negative_version, bytes({0x62, 0x0A}) + repeat(0xFF, 9) + bytes({0x01})},
      {"an empty OSVersion", empty_version, ""},
      {"VersionType", type, bytes({0xEA, 0x30, 0x07}) + "release"},
      {"BuildName of two texts", names, bytes({0x2A, 0x01, 0x61, 0x2A, 0x01, 0x62})},
      {"Segment, the last field", last, bytes({0xBA, 0x3F, 0x01, 0x78})},
      {"InstallationAge -1", age, bytes({0x88, 0x01}) + repeat(0xFF, 9) + bytes({0x01})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string written = c.message.SerializeAsString();
    EXPECT_EQ(hex(written), hex(c.expected));
    EXPECT_EQ(c.message.ByteSizeLong(), c.expected.size());
    std::string array(c.message.ByteSizeLong(), '\0');
    // An array of exactly ByteSizeLong bytes, as serialize_message allocates, must be enough for
    // SerializeToArray to succeed.
    ASSERT_TRUE(c.message.SerializeToArray(array.data(), static_cast<int>(array.size())));
    EXPECT_EQ(hex(array), hex(c.expected));
  }
}

TEST(ClientParametersWire, ParsingAndWritingBack) {
  // Key 0x60 is field 12 with wire type 0, so an unpacked OSVersion element is accepted and
  // written back packed; 80 80 80 80 10 decodes to 2^32, whose low 32 bits are 0.
  struct Case {
    const char* what;
    std::string input;
    bool parsed;
    std::string written;  // what the parsed message serialises to
  } cases[] = {
      {"nothing", "", true, ""},
      {"an OSVersion element without packing", bytes({0x60, 0x0A}), true, bytes({0x62, 0x01, 0x0A})},
      {"packed and single elements together", bytes({0x62, 0x01, 0x01, 0x60, 0x02}), true, bytes({0x62, 0x02, 0x01, 0x02})},
      {"an OSVersion element keeps its low 32 bits", bytes({0x60, 0x80, 0x80, 0x80, 0x80, 0x10}), true,
       bytes({0x62, 0x01, 0x00})},
      {"an unused field number is kept, after the known fields", bytes({0xD0, 0x04, 0x05, 0x08, 0x01}), true,
       bytes({0x08, 0x01, 0xD0, 0x04, 0x05})},
      {"Product with another wire type is kept as unknown", bytes({0x0A, 0x00}), true, bytes({0x0A, 0x00})},
      {"a singular field keeps the last value", bytes({0x08, 0x01, 0x08, 0x02}), true, bytes({0x08, 0x02})},
      {"a bool read from 2 is written as 1", bytes({0xB0, 0x36, 0x02}), true, bytes({0xB0, 0x36, 0x01})},
      {"a string that is no UTF-8", bytes({0xCA, 0x03, 0x01, 0xFF}), true, bytes({0xCA, 0x03, 0x01, 0xFF})},
      {"a truncated varint", bytes({0x08}), false, ""},
      {"a length beyond the input", bytes({0x2A, 0x05, 0x61}), false, ""},
      {"a varint of eleven bytes", bytes({0x08}) + repeat(0xFF, 10) + bytes({0x01}), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientParameters message;
    // D0 04 is key 592, field 74 with wire type 0, a number with no field, kept as unknown and
    // written after the known fields; 0A is field 1 with the wrong wire type; CA 03 is field 57,
    // HardwareGuid, not checked for UTF-8 in proto2; a varint has at most ten bytes, so eleven
    // fail.
    ASSERT_EQ(parse(c.input, message), c.parsed);
    if (c.parsed) {
      EXPECT_EQ(hex(message.SerializeAsString()), hex(c.written));
    }
  }

  ClientParameters unknown;
  ASSERT_TRUE(parse(bytes({0xD0, 0x04, 0x05}), unknown));
  std::vector<const FieldDescriptor*> present;
  unknown.GetReflection()->ListFields(unknown, &present);
  EXPECT_TRUE(present.empty());
  // The unassigned field appears only among the unknown fields, never in ListFields.
  EXPECT_EQ(unknown.GetReflection()->GetUnknownFields(unknown).field_count(), 1);

  ClientParameters flag;
  // B0 36 is key 6960, field 870 with wire type 0, ScheduledSmartScan, so the nonzero 2 reads as
  // true.
  ASSERT_TRUE(parse(bytes({0xB0, 0x36, 0x02}), flag));
  EXPECT_TRUE(flag.scheduledsmartscan());
}

TEST(ClientParametersWire, MergeClearAndCopy) {
  ClientParameters target, source;
  target.set_product(1);
  target.add_buildname("t");
  source.set_product(5);
  source.add_buildname("s");
  // parse merges, so source keeps its Product and BuildName and gains the unknown field 74.
  ASSERT_TRUE(parse(bytes({0xD0, 0x04, 0x05}), source));
  // Overwrites the set singular field (Product 1 becomes 5), appends the repeated elements after
  // the target's own and carries the unknown field over, written last.
  target.MergeFrom(source);
  EXPECT_EQ(target.product(), 5);
  ASSERT_EQ(target.buildname_size(), 2);
  EXPECT_EQ(target.buildname(0), "t");
  EXPECT_EQ(target.buildname(1), "s");
  EXPECT_EQ(hex(target.SerializeAsString()), hex(bytes({0x08, 0x05, 0x2A, 0x01, 0x74, 0x2A, 0x01, 0x73, 0xD0, 0x04, 0x05})));

  // Through the generic interface: a merge by reflection.
  ClientParameters generic;
  static_cast<google::protobuf::Message&>(generic).MergeFrom(static_cast<const google::protobuf::Message&>(source));
  // generic starts empty, so after the merge it serialises exactly as source, unknown field
  // included.
  EXPECT_EQ(hex(generic.SerializeAsString()), hex(source.SerializeAsString()));

  ClientParameters copy(target);
  EXPECT_EQ(copy.SerializeAsString(), target.SerializeAsString());
  // A self-copy that cleared the target first would lose its contents; the serialised bytes must
  // stay the same.
  copy.CopyFrom(copy);
  EXPECT_EQ(copy.SerializeAsString(), target.SerializeAsString()) << "copying onto itself changes nothing";
  copy.CopyFrom(source);
  EXPECT_EQ(copy.SerializeAsString(), source.SerializeAsString());
  // Clear drops presence, values and unknown fields, so product reads its default 0 again.
  copy.Clear();
  EXPECT_EQ(copy.SerializeAsString(), "");
  EXPECT_FALSE(copy.has_product());
  EXPECT_EQ(copy.product(), 0);
  EXPECT_EQ(copy.GetReflection()->GetUnknownFields(copy).field_count(), 0);
}

}  // namespace
