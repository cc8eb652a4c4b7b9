/*
 * Builds a new machine's database and drive folder from a parsed image description.
 * populate_machine first stores the image sections as metadata. It then creates the two registry
 * roots, the users with their hives and environments, the sessions and the system environment.
 * Next it applies the image's registry entries and has each subsystem fill its own tables from the
 * same image. Last it lays out drive_c: folders, files that are copied or written, and symlinks
 * into the binary folder. All database writes go through the caller's connection, so the caller
 * owns the transaction.
 */
#include "kq/machine/image_loader.h"

#include <json/writer.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "kq/machine/batteries.h"
#include "kq/machine/backlight.h"
#include "kq/machine/gpu.h"
#include "kq/machine/json_text.h"
#include "kq/machine/certificates.h"
#include "kq/machine/devices.h"
#include "kq/machine/hive.h"
#include "kq/machine/machine.h"
#include "kq/machine/paths.h"
#include "kq/machine/power.h"
#include "kq/machine/network.h"
#include "kq/machine/nlm.h"
#include "kq/machine/radios.h"
#include "kq/machine/services.h"
#include "kq/machine/smbios.h"
#include "kq/machine/tasks.h"
#include "kq/machine/text.h"

namespace fs = std::filesystem;

namespace kq::machine {

namespace {

std::wstring w(const Json::Value& v) { return text::from_utf8(v.asString()); }

// Host path under root for a Windows path given by the image.
fs::path image_host_path(const std::string& root, const std::string& windows_path) {
  std::wstring norm = normalize_windows_path(text::from_utf8(windows_path));
  // Paths shorter than three characters after normalization are rejected. The first three
  // characters, the drive prefix, are dropped, so "C:\Windows\notepad.exe" maps to
  // root/drive_c/Windows/notepad.exe if normalization leaves it unchanged.
  if (norm.size() < 3) throw std::runtime_error("image path not on drive C: " + windows_path);
  std::string rest = text::to_utf8(norm.substr(3));
  for (auto& ch : rest)
    if (ch == '\\') ch = '/';
  return fs::path(root) / "drive_c" / rest;
}

void set_image_value(Connection& c, const hive::Key& key, const std::string& name, const Json::Value& v) {
  // The name "@" stands for the key's unnamed default value. A plain string is stored as type 1,
  // and a plain boolean or integer as a 4-byte type 4 in host byte order, truncated to 32 bits.
  std::wstring vname = name == "@" ? std::wstring() : text::from_utf8(name);
  if (v.isString()) {
    hive::set_value(c, key, vname, 1, hive::encode_string(w(v)));
    return;
  }
  if (v.isBool() || v.isIntegral()) {
    uint32_t d = v.isBool() ? (v.asBool() ? 1u : 0u) : static_cast<uint32_t>(v.asInt64());
    hive::set_value(c, key, vname, 4, std::string(reinterpret_cast<const char*>(&d), 4));
    return;
  }
  if (!v.isObject()) throw std::runtime_error("image registry value " + name + ": unsupported form");
  std::string type = v["type"].asString();
  const Json::Value& data = v["data"];
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
    hive::set_value(c, key, vname, type == "REG_SZ" ? 1 : 2, hive::encode_string(w(data)));
  } else if (type == "REG_MULTI_SZ") {
    std::wstring all;
    // Each string ends with a NUL and one more NUL closes the list: ["a","b"] becomes a, NUL, b,
    // NUL, NUL before conversion to UTF-16LE.
    for (const auto& s : data) all += w(s) + L'\0';
    all += L'\0';
    hive::set_value(c, key, vname, 7, text::to_utf16le(all));
  } else if (type == "REG_DWORD") {
    uint32_t d = static_cast<uint32_t>(data.asInt64());
    hive::set_value(c, key, vname, 4, std::string(reinterpret_cast<const char*>(&d), 4));
  } else if (type == "REG_QWORD") {
    uint64_t q = data.asUInt64();
    hive::set_value(c, key, vname, 11, std::string(reinterpret_cast<const char*>(&q), 8));
  } else if (type == "REG_BINARY" || type == "REG_NONE") {
    std::string hex = data.asString(), bytes;
    // Hex digits are read in pairs, so "0aff" gives bytes 0x0a and 0xff; an odd last digit is
    // ignored, and a non-hex pair makes stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    hive::set_value(c, key, vname, type == "REG_BINARY" ? 3 : 0, bytes);
  } else {
    throw std::runtime_error("image registry value " + name + ": unknown type " + type);
  }
}

}  // namespace

void apply_registry(Connection& c, const Json::Value& registry) {
  for (const auto& path : registry.getMemberNames()) {
    std::wstring full = text::from_utf8(path);
    // The path is split at its first backslash and the root name is compared in upper case, so
    // "hklm\Software" works. A path with no backslash leaves an empty subpath.
    auto sep = full.find(L'\\');
    std::wstring root_name = text::upper(full.substr(0, sep));
    std::wstring rest = sep == std::wstring::npos ? L"" : full.substr(sep + 1);
    hive::Key root;
    if (root_name == L"HKLM" || root_name == L"HKEY_LOCAL_MACHINE") root = hive::root(hive::kMachineRoot);
    else if (root_name == L"HKU" || root_name == L"HKEY_USERS") root = hive::root(hive::kUsersRoot);
    else throw std::runtime_error("image registry key outside HKLM and HKU: " + path);
    hive::Key key = hive::create(c, root, rest);
    const Json::Value& values = registry[path];
    for (const auto& name : values.getMemberNames()) {
      // "@sd" is not a value but the key's security descriptor text; every other member becomes a
      // value.
      if (name == "@sd") hive::set_security(c, key.id, values[name].asString());
      else set_image_value(c, key, name, values[name]);
    }
  }
}

void link_programs(const std::string& root, const Json::Value& image) {
  const fs::path bin = bin_dir();
  // An existing symlink is removed and recreated with the new target. Any other existing file at
  // that spot is left as it is.
  auto link = [](const fs::path& target, const fs::path& at) {
    fs::create_directories(at.parent_path());
    std::error_code ec;
    if (fs::is_symlink(at, ec)) fs::remove(at, ec);
    if (!fs::exists(at, ec)) fs::create_symlink(target, at);
  };
  for (const auto& p : image["programs"]) link(bin / p["target"].asString(), image_host_path(root, p["path"].asString()));
  for (const auto& l : image["libraries"]) {
    fs::path folder = image_host_path(root, l["folder"].asString());
    // Each library name n is linked as libn.so in the image folder, pointing at libn.so in the
    // binary folder.
    for (const auto& name : l["names"]) link(bin / ("lib" + name.asString() + ".so"), folder / ("lib" + name.asString() + ".so"));
  }
}

void populate_machine(Connection& c, const std::string& root, const Json::Value& image) {
  // Each listed section that the image has is kept as compact JSON under "image.<section>".
  for (const char* section :
       {"os", "hardware", "programs", "facilities", "environment", "network", "telemetry", "dbghelp", "faults"})
    if (image.isMember(section)) set_meta(c, std::string("image.") + section, json_text(image[section]));
  set_meta(c, "computer_name", image.get("computer_name", "KQ-LAPTOP").asString());

  // Roots of the two hives.
  int64_t now = 0;
  // Everybody reads the hives; administrators and the system write them.
  const char* hive_sd = "read=everyone;write=admins,system";
  // The two root keys are inserted with their fixed ids and parent 0 before any hive::create,
  // because every later key is created beneath one of them.
  c.prepare("INSERT INTO reg_keys(id, parent, name, uname, upath, sd, mtime) VALUES(?1, 0, ?2, ?2, ?2, ?3, ?4)")
      .bind(1, hive::kMachineRoot).bind(2, "HKEY_LOCAL_MACHINE").bind(3, hive_sd).bind(4, now).exec();
  c.prepare("INSERT INTO reg_keys(id, parent, name, uname, upath, sd, mtime) VALUES(?1, 0, ?2, ?2, ?2, ?3, ?4)")
      .bind(1, hive::kUsersRoot).bind(2, "HKEY_USERS").bind(3, hive_sd).bind(4, now).exec();

  for (const auto& u : image["users"]) {
    c.prepare("INSERT INTO users(sid, name, admin, profile) VALUES(?1, ?2, ?3, ?4)")
        .bind(1, u["sid"].asString())
        .bind(2, u["name"].asString())
        .bind(3, u.get("admin", false).asBool() ? 1 : 0)
        .bind(4, u["profile"].asString())
        .exec();
    // Each user has a hive under HKEY_USERS, with its own environment block.
    hive::Key user = hive::create(c, hive::root(hive::kUsersRoot), w(u["sid"]));
    // A user's own hive is the user's to write.
    std::string sid = u["sid"].asString();
    hive::set_security(c, user.id, "read=" + sid + ",admins,system;write=" + sid + ",admins,system");
    hive::Key env = hive::create(c, user, L"Environment");
    // Service accounts live with the system environment only (their TEMP is the
    // Windows folder's); people get their own block.
    if (sid.rfind("S-1-5-21-", 0) == 0) {
      const Json::Value& uenv = image["environment"]["user"];
      for (const auto& name : uenv.getMemberNames())
        hive::set_value(c, env, text::from_utf8(name), 2, hive::encode_string(w(uenv[name])));
    }
  }
  for (const auto& s : image["sessions"]) {
    auto& st = c.prepare("INSERT INTO sessions(id, user_sid, state, console) VALUES(?1, ?2, ?3, ?4)");
    st.bind(1, s["id"].asInt64());
    // A session whose user is not a string gets a NULL user_sid; state defaults to "active" and
    // console to false.
    if (s["user"].isString()) st.bind(2, s["user"].asString());
    else st.bind_null(2);
    st.bind(3, s.get("state", "active").asString()).bind(4, s.get("console", false).asBool() ? 1 : 0).exec();
  }

  hive::Key sysenv =
      hive::create(c, hive::root(hive::kMachineRoot), L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment");
  const Json::Value& senv = image["environment"]["system"];
  for (const auto& name : senv.getMemberNames())
    hive::set_value(c, sysenv, text::from_utf8(name), 2, hive::encode_string(w(senv[name])));

  // Registry entries from the image are applied only after the user hives and the system
  // environment exist, so they can add keys beneath them.
  apply_registry(c, image["registry"]);
  power::populate(c, image);
  populate_smbios(c, image);
  populate_devices(c, image);
  gpu::populate(c, image);
  batteries::populate(c, image);
  populate_services(c, image);
  populate_tasks(c, image);
  radios::populate(c, image);
  network::populate(c, image);
  nlm::populate(c, image);
  backlight::populate(c, image);
  certificates::populate(c, root, image);

  fs::path drive = fs::path(root) / "drive_c";
  fs::create_directories(drive);
  for (const auto& f : image["folders"]) fs::create_directories(image_host_path(root, f.asString()));
  for (const auto& f : image["files"]) {
    fs::path at = image_host_path(root, f["path"].asString());
    fs::create_directories(at.parent_path());
    // A file with a source is copied from image_dir, the image's own folder as load_image sets it,
    // and overwrites any file already there. Otherwise the file's content text is written byte for
    // byte.
    if (f.isMember("source")) {
      fs::copy_file(fs::path(image["image_dir"].asString()) / f["source"].asString(), at,
                    fs::copy_options::overwrite_existing);
    } else {
      std::ofstream out(at, std::ios::binary);
      out << f["content"].asString();
    }
  }
  // Links come after the files, and link_programs leaves non-link files alone, so a file the image
  // writes at a program's path is kept.
  link_programs(root, image);
  // Events raised before the machine existed are not anybody's concern.
  log_change(c, "machine.created", "");
}

}  // namespace kq::machine
