// The installer's state of this installation: the folders found through the product's
// registry key and the parsed setup.ini of the setup folder, repaired from the registry
// backup "SetupIniBackup" when it cannot be trusted. The process keeps one parsed copy
// and reads the file again only after its modification time moved past the last check.
#pragma once
#include <windows.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "utils/recursive_shared_mutex.h"

namespace tyk::ormela {

struct PartVersion {
  std::wstring name;
  uint32_t version = 0;  // (major << 24) | (minor << 16) | build once completed
  int64_t time = 0;
  std::vector<uint8_t> dsa;  // the part's signature, hex-decoded
};

struct PartState {
  PartVersion current;
  PartVersion latest;
  std::map<std::wstring, int32_t> groups;
};

struct DelayedInstallation {
  std::set<std::wstring> components;
  int32_t ui_start_type = 1;     // 1 silent, 2 welcome
  int32_t setup_start_type = 2;  // 2 silent, 3 toaster, 4 shell icon
};

struct NewInstaller {
  std::wstring launcher;
  std::wstring params;
  std::wstring directory;
};

// setup.ini as parsed. Construction draws a random GUID and reads the persistent GUID
// and the uninstall time stamp under HKCR\<persistent storage key> (times in seconds
// since 1970); it throws what the product environment throws.
struct SetupIni {
  SetupIni();

  std::wstring folder;
  std::wstring ini_path;
  std::wstring guid;
  int64_t guid_created = 0;
  std::wstring persistent_guid;
  int64_t persistent_guid_created = 0;
  int64_t uninstall_timestamp = 0;
  std::wstring product_id;
  int32_t edition = -1;
  int32_t new_edition = -1;
  int32_t real_edition = -1;
  std::vector<int32_t> previous_editions;
  std::wstring subedition;
  std::wstring new_subedition;
  std::wstring build_id;
  std::wstring cookie;
  std::wstring psh;
  std::wstring ga_cid;
  bool debug = false;
  NewInstaller new_installer;
  bool delayed_installation_needed = false;
  std::wstring delayed_installation_command;
  std::map<uint8_t, DelayedInstallation> delayed_installations;
  std::map<std::wstring, PartState> parts;
};

class State {
 public:
  State() = default;
  State(const State&) = default;
  State& operator=(const State&) = default;
  virtual ~State() = default;

  // Fills this object with the installation's state, from the process's copy when
  // setup.ini has not changed since the last check, else from disk. False when the
  // installation is not in the registry, or setup.ini can be neither read nor repaired,
  // or it holds a malformed number or signature (then the file is left as it is).
  // Throws only what the product environment throws. Any thread; loads of the process
  // are serialized.
  bool load();

  std::wstring program_folder;
  std::wstring data_folder;
  std::wstring setup_folder;
  std::wstring hvb_program_folder;
  std::wstring library_path;     // <setup>\tyksetup.dll
  std::wstring executable_path;  // <setup>\ormela.exe
  std::wstring launcher_path;    // <setup>\<new installer directory>\<launcher>
  SetupIni setup_ini;
};

// Asks the installer to refresh config.def: "<setup>\ormela.exe" /wait
// /instop:update_configdef, waiting for it without a time limit; or, when the brand's
// installer service is on, the installer service (tyk::prenna) for the brand's suite.
// The installer's exit code goes to `exit_code` (0 when nothing ran; untouched when the
// installer service was asked). False when the installation or the program is missing.
bool update_config_def(DWORD* exit_code);

// Starts a command line (suspended, then resumed) and, with `exit_code`, waits for its
// end and stores its exit code. False when the process cannot be started.
bool run_and_wait(const std::wstring& command_line, DWORD* exit_code);

// Paths of companion files of the installation, each worked out from a fresh load
// (through the process's copy); empty when loading fails. The process holds one
// instance of each, built at start.
class IniCache {
 public:
  virtual ~IniCache() = default;
  virtual std::wstring path() = 0;
};

// <setup>\Stats.ini
class StatsIniCache : public IniCache {
 public:
  std::wstring path() override;

 private:
  tyk::threading::recursive_shared_mutex mutex_;
};

// <setup>\servers.def
class ServersDefCache : public IniCache {
 public:
  std::wstring path() override;

 private:
  tyk::threading::recursive_shared_mutex mutex_;
};

// <program>\defs\tykdefs.ini
class TykDefsIniCache : public IniCache {
 public:
  std::wstring path() override;

 private:
  tyk::threading::recursive_shared_mutex mutex_;
};

}  // namespace tyk::ormela
