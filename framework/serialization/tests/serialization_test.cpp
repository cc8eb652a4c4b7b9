// Data holders made by the serialization module and read by the service: the byte forms
// and their decoding errors, the lazy conversions, the JSON forms, and the data types
// registered with both modules (typed JSON).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "exceptions/exceptions.h"
#include "kq/testing/error_of.h"
#include "kq/testing/machine_test.h"
#include "serialization/data_holders.h"

namespace {

using namespace tyk::serialization;
using bytes = std::vector<unsigned char>;
using kq::testing::error_of;

class SerializationTest : public kq::testing::MachineTest {
 protected:
  // Adds tykloader, tykjournal and tykserdes from System32 to the test image, so the delay-loaded
  // serialization library can be found.
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({"libraries": [{"folder": "C:\\Windows\\System32",
        "names": ["tykloader", "tykjournal", "tykserdes"]}]})");
  }
  // A holder straight from the module by type name, with no value filled in, as one arriving from
  // another process would be.
  static std::shared_ptr<IDataHolder> holder_of(const std::string& type_name) {
    std::shared_ptr<IDataHolder> holder;
    detail::bin_serialization_module()->CreateDataHolder(holder, type_name);
    return holder;
  }
  static bytes serialized(const std::shared_ptr<IDataHolder>& holder) {
    const unsigned char* data = nullptr;
    // A nonzero starting size shows that GetSerializedData writes the size, since empty values are
    // expected to report 0.
    size_t size = 99;
    holder->GetData()->GetSerializedData(&data, &size);
    EXPECT_NE(data, nullptr);
    return bytes(data, data + size);
  }
};

TEST_F(SerializationTest, PairSerializesToTheDocumentedBytesAndBack) {
  RegisterDataType<pair_data_t>();
  std::shared_ptr<IDataHolder> holder;
  pair_value* pair = prepare_pair_output(holder);
  ASSERT_NE(pair, nullptr);
  *pair = {7, {"a", ""}};
  EXPECT_EQ(holder->GetData()->TypeName(), detail::pair_type_name);
  // The number 7 and the count 2; then "a" as length 1 and byte 0x61; then "" as length 0. Every
  // number is 4 bytes, little-endian.
  bytes expected = {7, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0x61, 0, 0, 0, 0};
  EXPECT_EQ(serialized(holder), expected);

  // A fresh holder given only bytes decodes them lazily, on the first read through data_to_pair.
  std::shared_ptr<IDataHolder> arrived = holder_of(detail::pair_type_name);
  ASSERT_TRUE(arrived);
  arrived->GetData()->SetSerializedData(expected.data(), expected.size());
  pair_value* decoded = data_to_pair(arrived);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(*decoded, (pair_value{7, {"a", ""}}));
}

TEST_F(SerializationTest, MalformedPairBytesFailWithTheirTextsAndKeepNoValue) {
  RegisterDataType<pair_data_t>();
  struct Case {
    bytes input;
    std::string error;
  } cases[] = {
      // 3 strings announced in 8 bytes of data.
      {{1, 0, 0, 0, 9, 0, 0, 0}, "tyk::serialization::DeserializeSeqContainer: Invalid container size: 9"},
      // One string of length 5 (fits the 13 bytes in all, not the 1 left).
      {{1, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 0x61}, "tyk::serialization::in_blob_stream_base::get_impl: Missing data"},
      // A length no stream of this size can hold.
      {{1, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0x61}, "tyk::serialization::Deserialize: Invalid string size: 2147483647"},
      // Not even the number.
      {{1, 0}, "tyk::serialization::in_blob_stream_base::get_impl: Missing data"},
  };
  // In the first case, count 9 exceeds the 8-byte stream and is refused before any string is read.
  // In the second, length 5 fits the 13-byte total but only 1 byte remains, so the stream's read
  // fails. In the third, 0x7FFFFFFF exceeds the total. In the fourth, 2 bytes cannot hold the
  // number.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::shared_ptr<IDataHolder> holder = holder_of(detail::pair_type_name);
    holder->GetData()->SetSerializedData(c.input.data(), c.input.size());
    EXPECT_EQ(error_of([&] { data_to_pair(holder); }), c.error);
    // Still no value: a second read fails the same way.
    EXPECT_EQ(error_of([&] { data_to_pair(holder); }), c.error);
  }
}

TEST_F(SerializationTest, EmptyValuesSerializeToNoBytesAndEmptyObjectsFail) {
  // Empty text and an empty byte vector both serialize to zero bytes.
  auto text = make_string_data_holder("");
  EXPECT_TRUE(serialized(text).empty());
  auto blob = make_blob_data_holder({});
  EXPECT_TRUE(serialized(blob).empty());

  // A holder with neither a value nor bytes throws on reading or serializing, with the data class
  // name as prefix.
  std::shared_ptr<IDataHolder> empty = holder_of("string");
  std::string buffer;
  const std::string prefix =
      "tyk::serialization::ConcreteData<class std::basic_string<char,struct std::char_traits<char>,class "
      "std::allocator<char> > >";
  EXPECT_EQ(error_of([&] { data_to_string(empty, buffer); }), prefix + "::Value: Invalid data.");
  EXPECT_EQ(error_of([&] { serialized(empty); }), prefix + "::GetSerializedData: Invalid data.");
  // A framework error without code.
  try {
    data_to_string(empty, buffer);
  } catch (const tyk::exceptions::error& e) {
    EXPECT_EQ(e.code(), 0xFFFFFFFFu);
  }
  std::shared_ptr<IDataHolder> wide = holder_of("wstring");
  EXPECT_EQ(error_of([&] { data_to_string(wide, buffer); }),
            "tyk::serialization::ConcreteData<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
            "std::allocator<wchar_t> > >::Value: Invalid data.");
}

// JSON that comes as bytes (from another process) is decoded within bounds: its text's
// length, and its nesting (jsoncpp's stack limit).
TEST_F(SerializationTest, JsonFromBytesIsDecodedWithinItsBounds) {
  // Bytes are set on a json holder and decoded on the first Value call. error_of gives the text of
  // what was thrown, or "(no error)".
  auto decode = [](const std::string& text) {
    std::shared_ptr<IDataHolder> holder = holder_of("json");
    holder->GetData()->SetSerializedData(text.data(), text.size());
    return error_of([&] { data_of<json_data_t>(holder.get())->Value(); });
  };
  // Builds a text of exactly max_json_text bytes. ",0" is appended while room remains for the
  // closing bracket, spaces fill the gap, and "]" ends it.
  std::string longest = "[0";
  while (longest.size() + 3 <= max_json_text) longest += ",0";
  longest += std::string(max_json_text - longest.size() - 1, ' ') + "]";
  const std::string prefix = "tyk::serialization::json_data_t::DeserializeValue: ";
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  } cases[] = {
      {"the longest text", longest, "(no error)"},
      {"a byte longer", longest + " ", prefix + "JSON text longer than 262144 bytes."},
      {"the deepest nesting", std::string(64, '[') + std::string(64, ']'), "(no error)"},
      {"a level deeper", std::string(65, '[') + std::string(65, ']'), prefix + "JSON text nested deeper than 64 levels."},
      {"no JSON", "[1,", prefix + "Invalid JSON text."},
  };
  // 64 nested arrays decode and 65 fail. One byte past max_json_text fails even though that byte
  // is only whitespace.
  for (const Case& c : cases) EXPECT_EQ(decode(c.text), c.error) << c.what;
}

// Counts its decodings.
class counting_data final : public ConcreteData<std::string> {
 public:
  void SerializeValue(const std::string& value, bytes& out) override { out.assign(value.begin(), value.end()); }
  // Counts its calls, so the test can see how many times the bytes were decoded.
  void DeserializeValue(const bytes& in, std::string& value) override {
    ++decodings;
    value.assign(in.begin(), in.end());
  }
  int decodings = 0;
};

TEST_F(SerializationTest, BytesDecodeOnceAndANewValueDropsThem) {
  counting_data data;
  data.SetSerializedData("abc", 3);
  // Two reads, one decode: the decoded value is kept and the bytes are not decoded again.
  EXPECT_EQ(*data.Value(), "abc");
  EXPECT_EQ(*data.Value(), "abc");
  EXPECT_EQ(data.decodings, 1);
  *data.PrepareValue() = "xy";
  const unsigned char* out;
  size_t size;
  data.GetSerializedData(&out, &size);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), size), "xy");
}

TEST_F(SerializationTest, TextsOfWideAndOtherHolders) {
  auto wide = holder_of("wstring");
  ASSERT_TRUE(wide);
  // Seven UTF-16 units: five characters plus one surrogate pair.
  data_of<wstring_data_t>(wide.get())->SetValue(L"K\u00e9lv \xD83D\xDE00");
  std::string buffer;
  const std::string* text = data_to_string(wide, buffer);
  ASSERT_NE(text, nullptr);
  // é becomes two UTF-8 bytes, and the surrogate pair becomes one four-byte sequence.
  EXPECT_EQ(*text, "K\xC3\xA9lv \xF0\x9F\x98\x80");
  // Across the byte form (UTF-16) and back.
  auto copy = holder_of("wstring");
  bytes form = serialized(wide);
  // The byte form holds the UTF-16 units at 2 bytes each: 7 × 2 = 14.
  EXPECT_EQ(form.size(), 7u * 2);
  copy->GetData()->SetSerializedData(form.data(), form.size());
  EXPECT_EQ(*data_to_string(copy, buffer), "K\xC3\xA9lv \xF0\x9F\x98\x80");

  auto blob = make_blob_data_holder({1, 2});
  // Readers of another class return null rather than throwing.
  EXPECT_EQ(data_to_string(blob, buffer), nullptr);
  EXPECT_EQ(*data_to_bytes(blob), (bytes{1, 2}));
  EXPECT_EQ(data_to_bytes(make_string_data_holder("x")), nullptr);
  EXPECT_EQ(data_to_pair(blob), nullptr);
}

TEST_F(SerializationTest, JsonFormsAndTheirErrors) {
  auto json = kq::testing::json;
  auto bytes_of = [](const Json::Value& v) {
    // The target starts non-empty, to show that the conversion replaces its content.
    bytes out{9};
    SeqContainerFromJson(v, out);
    return out;
  };
  EXPECT_EQ(bytes_of(json("[0, 255]")), (bytes{0, 255}));
  EXPECT_EQ(bytes_of(Json::Value()), bytes{});
  pair_value pair{5, {"old"}};
  // null as the text list clears the old list, while the number is replaced.
  FromJson(json("[1, null]"), pair);
  EXPECT_EQ(pair, (pair_value{1, {}}));
  FromJson(json(R"([-3, ["x", ""]])"), pair);
  EXPECT_EQ(pair, (pair_value{-3, {"x", ""}}));

  struct Case {
    const char* input;
    const char* error;
    int kind;  // 0 bytes, 1 pair, 2 string
  } cases[] = {
      {"[256]", "tyk::serialization::FromJson: Numeric value overflow.", 0},
      {R"(["1"])", "tyk::serialization::FromJson: Numeric value expected.", 0},
      {R"({"a": 1})", "tyk::serialization::SeqContainerFromJson: Array value expected.", 0},
      {"[1]", "tyk::serialization::FromJson: Array size should be exactly 2.", 1},
      {"[2147483648, []]", "tyk::serialization::FromJson: Numeric value overflow.", 1},
      {"[-2147483649, []]", "tyk::serialization::FromJson: Numeric value overflow.", 1},
      {R"("x")", "tyk::serialization::FromJson: Array value expected.", 1},
      {R"([true, []])", "tyk::serialization::FromJson: Numeric value expected.", 1},
      {R"([1, "x"])", "tyk::serialization::SeqContainerFromJson: Array value expected.", 1},
      {R"([1, [2]])", "tyk::serialization::FromJson: String value expected.", 1},
      {"5", "tyk::serialization::FromJson: String value expected.", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Json::Value input = json(c.input);
    std::string text;
    EXPECT_EQ(error_of([&] {
                // kind picks which conversion runs on the case's input.
                if (c.kind == 0) bytes_of(input);
                if (c.kind == 1) FromJson(input, pair);
                if (c.kind == 2) FromJson(input, text);
              }),
              c.error);
  }
  // jsoncpp's own conversion error passes through.
  EXPECT_NE(error_of([&] { bytes_of(json("[-1]")); }), "(no error)");

  // Unsigned numbers (jsoncpp compares number kinds, so the texts are compared).
  EXPECT_EQ(ToJson(bytes{1, 255}).toStyledString(), json("[1, 255]").toStyledString());
  // The bytes come out as unsigned JSON numbers.
  EXPECT_TRUE(ToJson(bytes{1})[0].isUInt());
  EXPECT_EQ(ToJson(pair_value{-3, {"x"}}), json(R"([-3, ["x"]])"));
  EXPECT_EQ(ToJson(std::string("t")), Json::Value("t"));
}

TEST_F(SerializationTest, RegisteredTypesTravelAsTypedJson) {
  RegisterDataType<pair_data_t>();
  RegisterDataType<blob_data_t>();
  RegisterDataType<pair_data_t>();  // once per process: no second registration

  // Typed JSON: an object with "$type" set to the registered name and "$value" holding the value's
  // JSON form.
  Json::Value typed(Json::objectValue);
  typed["$type"] = detail::pair_type_name;
  typed["$value"] = kq::testing::json(R"([3, ["x"]])");
  std::shared_ptr<IDataHolder> converted;
  // convert_json finds the registered converter by "$type" and builds a pair holder from "$value".
  convert_json(converted, typed);
  ASSERT_NE(data_to_pair(converted), nullptr);
  EXPECT_EQ(*data_to_pair(converted), (pair_value{3, {"x"}}));

  // The module shows a registered type's holder as typed JSON again.
  Json::Value shown;
  // The module's ToJson turns the holder back into the same typed object.
  ASSERT_TRUE(detail::json_conversion_module()->ToJson(converted, shown));
  EXPECT_EQ(shown, typed);

  std::shared_ptr<IDataHolder> holder;
  *make_json_data_holder(holder) = typed;
  Json::Value out;
  // To json_data_of, a json holder carrying typed JSON of a registered type is not plain JSON.
  EXPECT_FALSE(tyk::event_routing::detail::json_data_of(holder, out));
  pair_value pair;
  // json_to_data unwraps the typed JSON when the name matches and reads the inner value.
  EXPECT_TRUE(json_to_data(holder, pair, detail::pair_type_name));
  EXPECT_EQ(pair, (pair_value{3, {"x"}}));
  bytes b;
  // A type name other than the one in "$type" gives false.
  EXPECT_FALSE(json_to_data(holder, b, "binary"));

  *make_json_data_holder(holder) = kq::testing::json("[1, 2]");
  // Untyped JSON stays JSON after conversion, so both readers accept it.
  EXPECT_TRUE(tyk::event_routing::detail::json_data_of(holder, out));
  EXPECT_EQ(out, kq::testing::json("[1, 2]"));
  EXPECT_TRUE(json_to_data(holder, b, "binary"));
  EXPECT_EQ(b, (bytes{1, 2}));
  // A holder of another class, or no holder at all, gives false.
  EXPECT_FALSE(json_to_data(make_string_data_holder("x"), b, "binary"));
  EXPECT_FALSE(tyk::event_routing::detail::json_data_of(nullptr, out));

  // Typed null makes no holder.
  typed["$value"] = Json::Value();
  convert_json(converted, typed);
  EXPECT_FALSE(converted);
}

}  // namespace
