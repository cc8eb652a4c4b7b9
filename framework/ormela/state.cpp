/*
 * Finds the installation through the product's registry keys, parses setup.ini from its setup
 * folder into a SetupIni, and keeps one parsed State for the process. State::load is the entry
 * point: under a process-wide critical section it either copies the cached State or calls
 * load_from_disk. That function locates the folders and parses the file. When the parse fails or
 * its result fails the checks in trusted, it rewrites setup.ini from the registry value
 * SetupIniBackup and parses again from a fresh record. The companion path caches and
 * update_config_def all go through State::load, and run_and_wait starts the installer executable
 * that a loaded State names.
 */
#include "ormela/state.h"

#include <cwctype>
#include <optional>
#include <shared_mutex>
#include <stdexcept>

#include "exceptions/exceptions.h"
#include "ormela/command_line.h"
#include "ormela/log_line.h"
#include "ormela/prenna.h"
#include "ormela/product_env.h"
#include "utils/base64.h"
#include "utils/critical_section_lock.h"
#include "utils/files.h"
#include "utils/hex.h"
#include "utils/ini_file.h"
#include "utils/random.h"
#include "utils/registry.h"
#include "utils/split.h"
#include "utils/string_conv.h"
#include "utils/string_format.h"

namespace tyk::ormela {

namespace {

using tyk::files::path_combine_trimmed;
using tyk::ini::ini_section;
using tyk::ini::IniFile;

constinit const tyk::log::area_tag g_tag("ormela");

// Seconds since 1970 of a FILETIME.
int64_t unix_seconds(const FILETIME& ft) {
  uint64_t ticks = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // FILETIME counts 100 ns ticks from the Windows epoch. Dividing by 10,000,000 gives seconds, and
  // subtracting 11644473600, the seconds between that epoch and the Unix one, gives Unix time.
  return static_cast<int64_t>(ticks / 10000000ull) - 11644473600ll;
}

int64_t now_seconds() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return unix_seconds(ft);
}

// The last write time of a file; 0 when it cannot be examined.
int64_t modified_seconds(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  // Returning 0 means a setup.ini that cannot be examined never counts as changed in State::load's
  // comparison.
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return unix_seconds(data.ftLastWriteTime);
}

std::wstring format_guid(const GUID& g) {
  std::wstring text;
  // Produces lower-case hex in 8-4-4-4-12 groups without braces; the first two Data4 bytes form
  // the fourth group and the other six the last.
  return wstring_format(text, L"%08lx-%04hx-%04hx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx", g.Data1, g.Data2,
                        g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                        g.Data4[7]);
}

// UTF-16LE bytes as text, unit for unit; an odd last byte is dropped.
std::wstring from_utf16le(const std::vector<uint8_t>& bytes) {
  std::wstring text(bytes.size() / 2, L'\0');
  // Each unit is the low byte plus the high byte shifted by 8; e.g. bytes 0x41 0x00 give L'A'.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<wchar_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return text;
}

// The runtime's wcstoul with Windows's 32-bit unsigned long: blanks, a sign, decimal
// digits; a text without digits or a value beyond 32 bits throws as std::stoul does.
uint32_t to_uint32(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(text[i])) ++i;
  bool negative = i < text.size() && text[i] == L'-';
  if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) ++i;
  size_t digits = i;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - L'0');
    // Checking after each digit keeps value below 2^32 before the next multiply, so value * 10 + 9
    // cannot overflow 64 bits.
    if (value > 0xFFFFFFFFull) throw std::out_of_range("stoul argument out of range");
  }
  if (i == digits) throw std::invalid_argument("invalid stoul argument");
  // A leading minus wraps the way wcstoul does: "-1" gives 0xFFFFFFFF.
  return static_cast<uint32_t>(negative ? 0 - value : value);
}

const ini_section& child(const ini_section& parent, std::wstring_view name) {
  // Missing sections yield one shared empty section that lives for the process, so callers can
  // chain child() calls and read defaults without checking.
  static const ini_section empty;
  auto it = parent.sections.find(name);
  return it == parent.sections.end() ? empty : it->second;
}

bool has_child(const ini_section& parent, std::wstring_view name) { return parent.sections.count(name) != 0; }

std::wstring text(const ini_section& s, const wchar_t* key, const std::wstring& default_value = {}) {
  return IniFile::get_string(s, key, default_value);
}

void read_part_version(const ini_section& s, PartVersion& v) {
  v.name = text(s, L"name");
  v.version = static_cast<uint32_t>(IniFile::get_int64(s, L"version", 0));
  v.time = IniFile::get_int64(s, L"time", 0);
  v.dsa = hex_to_bytes<wchar_t>(text(s, L"dsa"));
}

void read_groups(const ini_section& s, std::map<std::wstring, int32_t>& groups) {
  for (const auto& [key, value] : s.keys) groups[key] = IniFile::get_int(s, key, 0);
}

// [product.parts.current] / [product.parts.latest]: "name,version,time" per part, taken
// where the part has no version of its own yet.
void read_product_parts(const ini_section& s, std::map<std::wstring, PartState>& parts, PartVersion PartState::*which) {
  for (const auto& [key, value] : s.keys) {
    std::vector<std::wstring> pieces = split(value, L",", true);
    // Lines that do not split into exactly three pieces, and lines naming "iex", are ignored.
    if (pieces.size() != 3 || pieces[0] == L"iex") continue;
    auto it = parts.find(key);
    // A part that already has both a name and a nonzero version, e.g. from its parts section,
    // keeps them.
    if (it != parts.end() && !((it->second.*which).name.empty() || (it->second.*which).version == 0)) continue;
    uint32_t version = to_uint32(pieces[1]);
    // operator[] creates the part when it is absent.
    PartVersion& v = parts[key].*which;
    v.name = pieces[0];
    v.version = version;
    v.time = _wtoi64(pieces[2].c_str());
  }
}

// A build number as a full version, by the edition's release history.
uint32_t complete_version(uint32_t v, int32_t edition) {
  // Only nonzero build numbers up to 65535 are completed; 0, 0xFFFFFFFF and values above 16 bits
  // come back unchanged.
  if (v == 0xFFFFFFFF || v == 0 || v > 65535) return v;
  struct step {
    uint32_t last_build;
    uint32_t major, minor;
  };
  static constexpr step kClassic[] = {{720, 5, 0},   {909, 5, 1},   {1382, 6, 0},  {1474, 7, 0},      {1995, 8, 0},
                                      {2021, 9, 0},  {2208, 10, 0}, {2214, 10, 2}, {0xFFFFFFFF, 10, 3}};
  static constexpr step kBusiness[] = {{2504, 10, 0}, {2505, 10, 2}, {0xFFFFFFFF, 10, 3}};
  static constexpr step kOther[] = {{0xFFFFFFFF, 8, 0}};
  // The first step whose last_build is at least v supplies major and minor, and every table ends
  // at 0xFFFFFFFF. E.g. build 1400 with edition 1 exceeds 1382 but not 1474, which gives 7.0, so
  // the result is (7 << 24) | 1400 = 117441912.
  auto pick = [&](const auto& table) {
    for (const step& s : table)
      if (v <= s.last_build) return s.major << 24 | s.minor << 16 | v;
    return v;
  };
  switch (edition) {
    case 1: case 2: case 3: case 12: case 15: case 16: case 19: case 21: case 22:
      return pick(kClassic);
    case 14: case 17: case 18: case 20:
      return pick(kBusiness);
    default:
      return pick(kOther);
  }
}

// Reads setup.ini into `ini`; false when the file cannot be loaded. A malformed number
// or signature throws std::invalid_argument or std::out_of_range.
bool parse_setup_ini(SetupIni& ini) {
  IniFile doc;
  // When the file cannot be loaded, the record keeps the values it already had.
  if (!doc.load(ini.ini_path)) return false;
  const ini_section& root = doc.root();

  const ini_section& common = child(root, L"Common");
  // The GUID drawn by the SetupIni constructor stays when Common has none.
  ini.guid = text(common, L"GUID", ini.guid);
  ini.guid_created = IniFile::get_int64(common, L"GuidCreated", 0);
  ini.edition = IniFile::get_int(common, L"Edition", -1);
  ini.real_edition = IniFile::get_int(common, L"RealEdition", -1);
  ini.new_edition = IniFile::get_int(common, L"NewEdition", -1);
  ini.subedition = text(common, L"SubEdition");
  ini.new_subedition = text(common, L"NewSubEdition");
  ini.product_id = text(common, L"ProductId");
  ini.build_id = text(common, L"BuildId");
  ini.cookie = text(common, L"Cookie");
  ini.debug = IniFile::get_int(common, L"Debug", 0) != 0;

  const ini_section& new_installer = child(root, L"NewInstaller");
  ini.new_installer.directory = text(new_installer, L"Directory");
  // An empty NewInstaller Directory falls back to Common's NewDirectoryName, and then to "New".
  if (ini.new_installer.directory.empty()) ini.new_installer.directory = text(common, L"NewDirectoryName", L"New");
  ini.new_installer.launcher = text(new_installer, L"Launcher", L"ormela.exe");
  ini.new_installer.params = text(new_installer, L"Params");

  ini.psh = text(common, L"Psh");
  ini.ga_cid = text(common, L"GaCid");
  ini.previous_editions.clear();
  // PreviousEditions is a comma list; _wtoi turns a piece without digits into 0.
  for (const auto& piece : split(text(common, L"PreviousEditions"), L",")) ini.previous_editions.push_back(_wtoi(piece.c_str()));

  if (has_child(root, L"DelayedInstallation")) {
    const ini_section& delayed = child(root, L"DelayedInstallation");
    ini.delayed_installation_needed = IniFile::get_int(delayed, L"IsNeeded", 0) != 0;
    // CmdLine holds UTF-16LE text encoded as base64.
    ini.delayed_installation_command = from_utf16le(tyk::base64::decode(text(delayed, L"CmdLine")));
    for (const auto& [name, section] : delayed.sections) {
      // The subsection name's number is cut to 8 bits. A name without leading digits gives 0 and
      // is skipped, and a later section with the same number replaces an earlier one.
      auto number = static_cast<uint8_t>(_wtoi(name.c_str()));
      if (number == 0) continue;
      DelayedInstallation entry;
      if (section.keys.count(L"SetupStartType")) {
        std::wstring type = text(section, L"SetupStartType");
        // Words compare without regard to case; an unknown word leaves DelayedInstallation's
        // default.
        for (auto [word, value] : {std::pair{L"Silent", 2}, {L"Toaster", 3}, {L"ShellIcon", 4}})
          if (nocase::compare(type.c_str(), word) == 0) entry.setup_start_type = value;
      }
      if (section.keys.count(L"UiStartType")) {
        std::wstring type = text(section, L"UiStartType");
        for (auto [word, value] : {std::pair{L"Silent", 1}, {L"Welcome", 2}})
          if (nocase::compare(type.c_str(), word) == 0) entry.ui_start_type = value;
      }
      // Only the key names under Components count; their values are ignored.
      for (const auto& [key, value] : child(section, L"Components").keys) entry.components.insert(key);
      ini.delayed_installations[number] = std::move(entry);
    }
  }

  // Absent current, latest or groups subsections read as empty through child(), so their fields
  // take the defaults.
  for (const auto& [name, section] : child(root, L"parts").sections) {
    PartState& part = ini.parts[name];
    read_part_version(child(section, L"current"), part.current);
    read_part_version(child(section, L"latest"), part.latest);
    read_groups(child(section, L"groups"), part.groups);
  }

  const ini_section& product = child(root, L"product");
  // These lists only fill the gaps that the parts sections left, so the parts sections take
  // precedence.
  read_product_parts(child(child(product, L"parts"), L"current"), ini.parts, &PartState::current);
  read_product_parts(child(child(product, L"parts"), L"latest"), ini.parts, &PartState::latest);

  // operator[] inserts an empty program part when none was read, so trusted always finds one and
  // judges it by its groups and its name.
  PartState& program = ini.parts[L"program"];
  if (program.groups.empty()) {
    const ini_section& groups = child(product, L"groups");
    // The values of product.groups are reduced to 0 or 1; they are used only when the parts
    // section gave no groups.
    for (const auto& [key, value] : groups.keys) program.groups[key] = IniFile::get_int(groups, key, 0) != 0 ? 1 : 0;
  }

  PartState& kdb = ini.parts[L"kdb"];
  const ini_section& products = child(root, L"products");
  // The scanner under products.kdb is used only when the kdb part has no groups yet.
  if (kdb.groups.empty() && has_child(products, L"kdb") && has_child(child(products, L"kdb"), L"scanner")) {
    const ini_section& scanner = child(child(products, L"kdb"), L"scanner");
    for (auto [name, v] : {std::pair{L"current", &kdb.current}, {L"latest", &kdb.latest}}) {
      v->version = static_cast<uint32_t>(IniFile::get_int64(child(scanner, name), L"version", 0));
      v->time = IniFile::get_int64(child(scanner, name), L"time", 0);
    }
    read_groups(child(scanner, L"groups"), kdb.groups);
  }

  // Completion runs after all sources are merged and uses Common's Edition. With the default -1,
  // build 100 gets 8.0: (8 << 24) | 100 = 134217828.
  for (const wchar_t* name : {L"program", L"setup"}) {
    auto it = ini.parts.find(name);
    if (it == ini.parts.end()) continue;
    it->second.current.version = complete_version(it->second.current.version, ini.edition);
    it->second.latest.version = complete_version(it->second.latest.version, ini.edition);
  }
  return true;
}

bool trusted(const SetupIni& ini) {
  // An Edition below 1 (including the default -1) or an empty ProductId fails the check. The
  // program part must also have groups, a current name and a current version other than
  // 0xFFFFFFFF.
  if (ini.edition < 1 || ini.product_id.empty()) return false;
  auto program = ini.parts.find(L"program");
  return program != ini.parts.end() && !program->second.groups.empty() && !program->second.current.name.empty() &&
         program->second.current.version != 0xFFFFFFFF;
}

// The installation's folders from the first registry key that names both; the default
// view first, then the 64-bit one.
bool find_installation_folders(State& state) {
  struct candidate {
    std::wstring key;
    const wchar_t* program_value;
    const wchar_t* data_value;
  };
  std::vector<candidate> candidates{{tyk::product_env::get_product_registry_subkey(), L"ProgramFolder", L"DataFolder"}};
  if (tyk::product_env::get_product_environment().brand == tyk::product_env::zentu) {
    candidates.push_back({L"Software\\BRESKA Software\\Zentu", L"ProgramFolder", L"DataFolder"});
    candidates.push_back({L"Software\\BRESKA Software\\Zentu\\5.0", L"ProgramFolder", L"DataFolder"});
    candidates.push_back({L"Software\\BRESKA Software\\Zentu\\4.0", L"Zentu4ProgramFolder", L""});
  }
  // The view loop is the outer one, so every candidate is tried in the default view before any
  // candidate is tried in the 64-bit view. A key counts only when both its program and data values
  // can be read.
  for (REGSAM view : {REGSAM(0), REGSAM(KEY_WOW64_64KEY)}) {
    for (const auto& c : candidates) {
      std::wstring program, data;
      if (!tyk::registry::get_string(HKEY_LOCAL_MACHINE, c.key.c_str(), c.program_value, program, view) ||
          !tyk::registry::get_string(HKEY_LOCAL_MACHINE, c.key.c_str(), c.data_value, data, view))
        continue;
      state.program_folder = program;
      state.data_folder = data;
      std::wstring value;
      state.setup_folder = tyk::registry::get_string(HKEY_LOCAL_MACHINE, c.key.c_str(), L"SetupFolder", value, view)
                               ? value
                               : path_combine_trimmed(program, L"setup");
      // Clearing the field keeps a value from an earlier fill of this State from surviving when
      // the key lacks HVBProgramFolder.
      state.hvb_program_folder.clear();
      if (tyk::registry::get_string(HKEY_LOCAL_MACHINE, c.key.c_str(), L"HVBProgramFolder", value, view))
        state.hvb_program_folder = value;
      return true;
    }
  }
  return false;
}

// Makes `path` hold exactly `bytes`: written beside it and renamed over it, so that
// readers and a crash see the old or the new content, never a part.
void replace_file(const std::wstring& path, const std::vector<BYTE>& bytes) {
  std::wstring folder = tyk::files::get_parent_folder(path);
  // The temporary file goes in the target's own folder, so the later move is a rename on one
  // volume.
  tyk::files::create_directory_chain(folder);
  wchar_t temp[MAX_PATH * 4];
  // With 0 as the unique number, GetTempFileNameW creates an empty file, which is why every later
  // failure must delete it.
  if (!GetTempFileNameW(folder.c_str(), L"~si", 0, temp))
    throw tyk::exceptions::error(GetLastError(), L"Unable to create a temporary file in '%ls'", folder.c_str());
  try {
    set_file_content(temp, bytes.data(), bytes.size());
    // MOVEFILE_WRITE_THROUGH makes the call return only after the move is flushed to disk.
    if (!MoveFileExW(temp, path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      throw tyk::exceptions::error(GetLastError(), L"Unable to replace '%ls'", path.c_str());
  } catch (...) {
    DeleteFileW(temp);
    throw;
  }
}

bool load_from_disk(State& state) {
  if (!find_installation_folders(state)) return false;
  state.library_path = path_combine_trimmed(state.setup_folder, L"tyksetup.dll");
  state.executable_path = path_combine_trimmed(state.setup_folder, L"ormela.exe");
  state.setup_ini.folder = state.setup_folder;
  state.setup_ini.ini_path = path_combine_trimmed(state.setup_folder, L"setup.ini");
  // The snapshot holds only the folders and the constructor's values, taken before any parse
  // touches the record.
  const SetupIni unparsed = state.setup_ini;

  bool parsed = parse_setup_ini(state.setup_ini);
  // A failed parse and a failed check both lead to the restore.
  if (!parsed || !trusted(state.setup_ini)) {
    try {
      std::vector<BYTE> backup;
      if (!tyk::registry::query_value(HKEY_LOCAL_MACHINE, tyk::product_env::get_product_registry_subkey().c_str(),
                                      L"SetupIniBackup", backup, nullptr))
        throw tyk::exceptions::error("Unable to read SetupIniBackup value");
      replace_file(state.setup_ini.ini_path, backup);
      detail::log_line(2, g_tag, L"'%s' restored from the registry backup.", state.setup_ini.ini_path.c_str());
    } catch (const tyk::exceptions::detail::base& e) {
      // A missing backup or a failed write ends the load with false, and setup.ini stays as it
      // was.
      detail::log_line(5, g_tag, L"State::load: %hs", e.what());
      return false;
    }
    // Nothing of the damaged file stays in the record.
    state.setup_ini = unparsed;
    // The restored file is parsed once more without the checks, and its parse result alone
    // decides.
    parsed = parse_setup_ini(state.setup_ini);
  }
  // The launcher path is set only from a parsed file.
  if (parsed)
    state.launcher_path = path_combine_trimmed(
        path_combine_trimmed(state.setup_folder, state.setup_ini.new_installer.directory),
        state.setup_ini.new_installer.launcher);
  return parsed;
}

// The lock of the process's copy, built at start.
struct cache_lock {
  cache_lock() { InitializeCriticalSection(&section); }
  ~cache_lock() { DeleteCriticalSection(&section); }
  CRITICAL_SECTION section;
} g_cache_lock;

struct state_cache {
  // Empty until the first successful load.
  std::optional<State> state;  // a parsed state
  // Moved to the current time at each check, and reset to 0 after a failed load.
  int64_t last_check = 0;      // seconds since 1970
};

state_cache& cache() {
  // Built on first call; only State::load calls this, and it does so under g_cache_lock.
  static state_cache c;
  return c;
}

std::wstring companion_path(tyk::threading::recursive_shared_mutex& mutex,
                            std::wstring (*path_of)(const State& state)) {
  // The shared lock is on this instance's own mutex, so callers of the same cache run together,
  // while the loads themselves are serialized inside State::load.
  std::shared_lock<tyk::threading::recursive_shared_mutex> hold(mutex);
  try {
    State state;
    // A fresh State is used on each call, and load hands back the process copy while setup.ini is
    // unchanged, so the path follows a move of the installation.
    return state.load() ? path_of(state) : std::wstring();
  } catch (const std::exception& e) {
    // Standard exceptions are logged at level 5 and give an empty path.
    detail::log_line(5, g_tag, L"IniCache::path exception: %hs", e.what());
    return {};
  }
}

StatsIniCache g_stats_ini_cache;
ServersDefCache g_servers_def_cache;
TykDefsIniCache g_tykdefs_ini_cache;

}  // namespace

SetupIni::SetupIni() : guid(format_guid(tyk::crypto::random_guid())), guid_created(now_seconds()) {
  std::wstring key = tyk::product_env::get_persistent_storage_key();
  std::wstring value;
  // An empty stored GUID counts as none, so the fresh GUID and its time become the persistent
  // ones.
  if (tyk::registry::get_string(HKEY_CLASSES_ROOT, key.c_str(), L"GUID", value) && !value.empty()) {
    persistent_guid = value;
    persistent_guid_created =
        tyk::registry::get_string(HKEY_CLASSES_ROOT, key.c_str(), L"GuidCreated", value) ? _wtoi64(value.c_str()) : 0;
  } else {
    persistent_guid = guid;
    persistent_guid_created = guid_created;
  }
  uint64_t stamp = 0;
  // uninstall_timestamp keeps 0 when the QWORD is absent.
  if (tyk::registry::get_qword(HKEY_CLASSES_ROOT, key.c_str(), L"ZeUninstallTimestamp", &stamp))
    uninstall_timestamp = static_cast<int64_t>(stamp);
}

bool State::load() {
  tyk::critical_section_lock hold(&g_cache_lock.section);
  state_cache& c = cache();
  if (c.state) {
    int64_t modified = modified_seconds(path_combine_trimmed(c.state->setup_folder, L"setup.ini"));
    // The copy is used while setup.ini's write time, in whole seconds, is not past last_check;
    // each use moves last_check to now.
    if (modified <= c.last_check) {
      c.last_check = now_seconds();
      *this = *c.state;
      return true;
    }
  }
  // The check time is taken before reading, so a write that lands in a later second makes the next
  // call read again.
  c.last_check = now_seconds();
  bool loaded = false;
  try {
    // load_from_disk writes straight into *this, so on false this object holds whatever was read
    // so far.
    loaded = load_from_disk(*this);
  } catch (const std::invalid_argument& e) {
    detail::log_line(7, g_tag, L"State::load: '%s' holds a malformed value: %hs", setup_ini.ini_path.c_str(), e.what());
  } catch (const std::out_of_range& e) {
    detail::log_line(7, g_tag, L"State::load: '%s' holds a malformed value: %hs", setup_ini.ini_path.c_str(), e.what());
  }
  if (!loaded) {
    // Resetting last_check makes the next call read from disk whenever setup.ini can be examined;
    // c.state keeps the previous good copy.
    c.last_check = 0;
    return false;
  }
  c.state = *this;
  return true;
}

bool run_and_wait(const std::wstring& command_line, DWORD* exit_code) {
  // CreateProcessW may write into the command line, so it gets a writable, null-terminated copy.
  std::vector<wchar_t> line(command_line.begin(), command_line.end());
  line.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED | NORMAL_PRIORITY_CLASS, nullptr,
                      nullptr, &startup, &process))
    return false;
  // Starting suspended lets the foreground right be granted before the child runs any code.
  AllowSetForegroundWindow(process.dwProcessId);
  bool started = ResumeThread(process.hThread) != static_cast<DWORD>(-1);
  // The error is taken before TerminateProcess and CloseHandle can change it, and it is restored
  // at the end.
  DWORD error = GetLastError();
  if (!started) {
    // A process left suspended would never end: it goes, and the caller hears why.
    TerminateProcess(process.hProcess, error);
  } else if (exit_code) {
    // The function waits only when the caller asks for the exit code; otherwise it returns once
    // the process runs.
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, exit_code);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (!started) SetLastError(error);
  return started;
}

bool update_config_def(DWORD* exit_code) {
  const auto& env = tyk::product_env::get_product_environment();
  // On this path exit_code is left untouched, and the suite is chosen by brand.
  if (env.prenna_enabled)
    return tyk::prenna::request_config_def_download(env.brand == tyk::product_env::zentu ? L"zentu-av" : L"pellam-av");
  DWORD code = 0;
  bool result = false;
  State state;
  if (state.load()) {
    CommandLine command_line(L"");
    command_line.switch_value(L"wait") = L"";
    command_line.switch_value(L"instop") = L"update_configdef";
    command_line.set_program(state.executable_path);
    result = run_and_wait(command_line.to_string(true), &code);
  }
  // code stays 0 when the state cannot be loaded.
  if (exit_code) *exit_code = code;
  return result;
}

std::wstring StatsIniCache::path() {
  // Each path method locks its own instance's mutex around the load.
  return companion_path(mutex_, [](const State& s) { return path_combine_trimmed(s.setup_folder, L"Stats.ini"); });
}

std::wstring ServersDefCache::path() {
  return companion_path(mutex_, [](const State& s) { return path_combine_trimmed(s.setup_folder, L"servers.def"); });
}

std::wstring TykDefsIniCache::path() {
  return companion_path(mutex_,
                        [](const State& s) { return path_combine_trimmed(s.program_folder, L"defs\\tykdefs.ini"); });
}

}  // namespace tyk::ormela
