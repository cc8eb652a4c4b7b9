// "kqmachine settings": the product's settings as the settings module keeps them (the
// user configuration in the data folder, the defaults in the setup folder, the product's
// registry values), read and written the way the module does, so a write here reaches
// every subscriber of the machine.
#include <windows.h>

#include <cstdio>
#include <string>

#include "commands.h"
#include "kq/machine/text.h"
#include "settings_engine.h"

namespace kqmachine {

namespace {

using tyk::confstore::value;

int usage() {
  std::fputs(
      "usage: kqmachine settings get <path>\n"
      "       kqmachine settings set <path> <value> [--type dword|qword|string|list]\n"
      "  <path>: zecfg://usercfg/<section>/<key>, zedef://config/..., registry://LocalMachine/...\n"
      "  <value> without --type: a number is a dword, {\"qword\": n} a qword, [\"a\", ...] a list,\n"
      "  anything else a string; a list given with --type is separated by ';'\n",
      stderr);
  return 2;
}

// The folders the service hands the module: its data folder and the setup folder of its
// program folder.
tyk::confstore::store_folders product_folders() {
  tyk::confstore::store_folders folders{product_value(L"DataFolder"), product_value(L"ProgramFolder")};
  if (!folders.defaults.empty()) folders.defaults += L"\\Setup";
  return folders;
}

bool parse_typed(const std::wstring& type, const std::wstring& text, value& out) {
  try {
    if (type == L"dword") {
      unsigned long long n = std::stoull(text, nullptr, 0);
      if (n > 0xFFFFFFFFull) return false;
      out = static_cast<uint32_t>(n);
    } else if (type == L"qword") {
      out = static_cast<uint64_t>(std::stoull(text, nullptr, 0));
    } else if (type == L"string") {
      out = text;
    } else if (type == L"list") {
      std::vector<std::wstring> list;
      for (size_t start = 0; start <= text.size() && !text.empty();) {
        size_t end = text.find(L';', start);
        if (end == std::wstring::npos) end = text.size();
        list.push_back(text.substr(start, end - start));
        start = end + 1;
      }
      out = list;
    } else {
      return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int report(int32_t status) {
  if (status == 0) return 0;
  if (status == ERROR_PATH_NOT_FOUND) std::fputs("ERROR: no such property\n", stderr);
  else std::fprintf(stderr, "ERROR: the settings store answered %d\n", status);
  return 1;
}

}  // namespace

int settings_command(const Args& args) {
  if (args.size() < 2) return usage();
  tyk::confstore::settings_engine engine(product_folders);
  if (args[0] == L"get" && args.size() == 2) {
    value v;
    if (int code = report(engine.get(args[1].c_str(), v))) return code;
    std::printf("%s\n", tyk::confstore::render_value(v).c_str());
    return 0;
  }
  if (args[0] != L"set" || (args.size() != 3 && args.size() != 5)) return usage();
  value v;
  if (args.size() == 5) {
    if (args[3] != L"--type" || !parse_typed(args[4], args[2], v)) return usage();
  } else if (!tyk::confstore::parse_value(kq::text::to_utf8(args[2]), v)) {
    v = args[2];
  }
  return report(engine.set(args[1].c_str(), v));
}

}  // namespace kqmachine
