#include "serialization/serializable_data.h"

#include <algorithm>

#include "exceptions/exceptions.h"

namespace tyk::serialization {

void Serialize(out_stream_ifc& stream, const pair_value& value) {
  write_uint32(stream, static_cast<uint32_t>(value.first));
  write_uint32(stream, static_cast<uint32_t>(value.second.size()));
  for (const std::string& text : value.second) {
    write_uint32(stream, static_cast<uint32_t>(text.size()));
    stream.write(text.data(), text.size());
  }
}

void Deserialize(in_stream_ifc& stream, pair_value& value) {
  value.first = static_cast<int>(read_uint32(stream));
  DeserializeSeqContainer(stream, value.second);
}

void DeserializeSeqContainer(in_stream_ifc& stream, std::vector<std::string>& list) {
  // Both bounds compare with the whole stream: a count or length no stream of this size
  // can hold is refused before anything is allocated; a short read is the stream's error.
  uint32_t count = read_uint32(stream);
  if (count > stream.size())
    throw tyk::exceptions::error(("tyk::serialization::DeserializeSeqContainer: Invalid container size: " +
                                  std::to_string(count)).c_str());
  // The list grows with what is read: N empty strings made up front would cost far more
  // memory than the bytes that announced them.
  std::vector<std::string> read;
  read.reserve(std::min<size_t>(count, stream.remaining() / 4));
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = read_uint32(stream);
    if (length > stream.size())
      throw tyk::exceptions::error(
          ("tyk::serialization::Deserialize: Invalid string size: " + std::to_string(length)).c_str());
    std::string& text = read.emplace_back(length, '\0');
    stream.read(text.data(), length);
  }
  list.swap(read);
}

}  // namespace tyk::serialization
