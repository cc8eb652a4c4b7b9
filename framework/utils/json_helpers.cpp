/*
 * Small jsoncpp wrappers for single-line serialisation, parsing that does not throw, and the error
 * object layout.
 */
#include "utils/json_helpers.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>

namespace tyk::json {

std::string to_compact_string(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["commentStyle"] = "None";
  // No comments and an empty indentation make the writer put the whole value on one line.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

bool parse_text(const char* first, const char* last, Json::Value& value, std::string* errors) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    return reader->parse(first, last, &value, errors);
  } catch (const Json::Exception& e) {
    // The reader throws, rather than fails, past its nesting limit.
    if (errors) *errors = e.what();
    return false;
  }
}

void set_error(Json::Value& out, uint32_t code, const char* description) {
  // Code 0 replaces the whole value with null and drops any members. Any other code adds its
  // members to whatever out already holds.
  if (code == 0) {
    out = Json::Value(Json::nullValue);
    return;
  }
  out["code"] = code;
  if (description && *description) out["description"] = description;
}

}  // namespace tyk::json
