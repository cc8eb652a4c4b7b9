// "kqmachine telemetry": the events the telemetry client keeps, one record each, as the
// service handed them over (until the upload takes them).
#include <windows.h>
#include <json/writer.h>

#include <cstdio>
#include <string>

#include "commands.h"
#include "kq/machine/text.h"
#include "record_store.h"

namespace kqmachine {

namespace {

// Status 2 for any argument the loop below does not accept.
int usage() {
  std::fputs(
      "usage: kqmachine telemetry [list] [--folder <path>]\n"
      "  prints the telemetry client's records, one JSON object a line, oldest first\n"
      "  <path>: the client's folder (default: the product's DataFolder\\dorvak_client)\n",
      stderr);
  return 2;
}

// Stays empty when the product has no DataFolder value, so the caller reports that instead of
// reading a bare "\dorvak_client".
std::wstring default_folder() {
  std::wstring data = product_value(L"DataFolder");
  return data.empty() ? data : data + L"\\dorvak_client";
}

}  // namespace

int telemetry_command(const Args& args) {
  std::wstring folder;
  for (size_t i = 0; i < args.size(); ++i) {
    // "list" counts only as the first argument; a repeated "list", an unknown word or a --folder
    // with no path after it all go to usage.
    if (args[i] == L"list" && i == 0) continue;
    if (args[i] == L"--folder" && i + 1 < args.size()) {
      folder = args[++i];
      continue;
    }
    return usage();
  }
  if (folder.empty()) folder = default_folder();
  if (folder.empty()) {
    std::fputs("ERROR: the product's DataFolder is not set; give --folder\n", stderr);
    return 1;
  }
  Json::StreamWriterBuilder builder;
  // With empty indentation the writer puts each record on one line, which keeps the output one
  // JSON object per line.
  builder["indentation"] = "";
  for (const Json::Value& record : tykreport::read_records(folder))
    std::printf("%s\n", Json::writeString(builder, record).c_str());
  return 0;
}

}  // namespace kqmachine
