#include "utils/json_helpers.h"

#include <json/writer.h>

namespace tyk::json {

std::string to_compact_string(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["commentStyle"] = "None";
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

void make_error_object(Json::Value& out, uint32_t code, const char* description) {
  if (code == 0) {
    out = Json::Value(Json::nullValue);
    return;
  }
  out["code"] = code;
  if (description && *description) out["description"] = description;
}

}  // namespace tyk::json
