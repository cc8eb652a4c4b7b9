// Data classes whose two conversions go through the binary streams, and the one the
// service exchanges: a (number, text list) pair. Its bytes: the number and the count of
// texts (32-bit little-endian), then each text as its length and its bytes.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "serialization/streams.h"
#include "tyk/serialization/data.h"

namespace tyk::serialization {

using pair_value = std::pair<int, std::vector<std::string>>;

namespace detail {

// The pair's type name, as the platform the service was written on spells it: the key
// under which peers know the type.
inline constexpr const char* pair_type_name =
    "struct std::pair<int,class std::vector<class std::basic_string<char,struct std::char_traits<char>,class "
    "std::allocator<char> >,class std::allocator<class std::basic_string<char,struct std::char_traits<char>,class "
    "std::allocator<char> > > > >";

template <>
inline std::string data_class_name<pair_value>() {
  return std::string("tyk::serialization::ConcreteData<") + pair_type_name + " >";
}

}  // namespace detail

void Serialize(out_stream_ifc& stream, const pair_value& value);
void Deserialize(in_stream_ifc& stream, pair_value& value);
// A count, then that many texts; the list is replaced only when all were read. Counts
// and lengths above the stream's total size fail with tyk::exceptions::error.
void DeserializeSeqContainer(in_stream_ifc& stream, std::vector<std::string>& list);

template <class T>
class SerializableData final : public ConcreteData<T> {
 public:
  std::string TypeName() const override;
  void SerializeValue(const T& value, std::vector<unsigned char>& bytes) override {
    out_blob_stream stream;
    Serialize(stream, value);
    bytes = std::move(stream.data());
  }
  void DeserializeValue(const std::vector<unsigned char>& bytes, T& value) override {
    in_blob_ref_stream stream(bytes);
    Deserialize(stream, value);
  }
};

template <>
inline std::string SerializableData<pair_value>::TypeName() const {
  return detail::pair_type_name;
}

using pair_data_t = SerializableData<pair_value>;

}  // namespace tyk::serialization
