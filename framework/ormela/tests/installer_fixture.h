// A machine with the product installed as the default image has it (setup.ini, the
// installer and the installer service with their stand-ins), and helpers that read and
// change the installer's files.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kq/testing/machine_test.h"

namespace ormela_test {

inline constexpr wchar_t kSetupFolder[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\setup";
inline constexpr wchar_t kSetupIni[] = L"C:\\Program Files (x86)\\Zentu Software\\Kilnquest\\setup\\setup.ini";
inline constexpr wchar_t kProductKey[] = L"SOFTWARE\\Zentu Software\\Kilnquest";
inline constexpr wchar_t kPrennaFolder[] = L"C:\\Program Files\\Common Files\\Zentu Software\\Prenna\\zentu-kq";
inline constexpr wchar_t kPrennaIni[] = L"C:\\ProgramData\\Zentu Software\\Prenna\\zentu-kq\\prenna.ini";

// One event a stand-in recorded: "start", "end" or "grandchild", its process id and the
// rest of the line (the command line, the exit code).
struct StandInEvent {
  std::string kind;
  unsigned long pid = 0;
  std::string detail;
};

class InstallerTest : public kq::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    date(kSetupIni, 10);  // newer than what an earlier test's machine left in this process
  }
  std::string read(const std::wstring& path) const {
    std::ifstream in(host(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void write(const std::wstring& path, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(host(path)).parent_path());
    std::ofstream(host(path), std::ios::binary | std::ios::trunc) << content;
  }
  // Sets a file's modification time `seconds` from now.
  void date(const std::wstring& path, long seconds) const {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec += seconds;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, host(path).c_str(), times, 0), 0) << host(path);
  }
  // The process keeps one copy of the installer's state and reads setup.ini again only
  // when the file is newer than its last look: files written here are dated ahead.
  void write_setup_ini(const std::string& content) const {
    write(kSetupIni, content);
    date(kSetupIni, 10);
  }
  // The events a stand-in in `folder` recorded, in order.
  std::vector<StandInEvent> stand_in_events(const std::wstring& folder) const {
    std::vector<StandInEvent> events;
    std::istringstream in(read(folder + L"\\standin.log"));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      StandInEvent e;
      fields >> e.kind >> e.pid;
      std::getline(fields >> std::ws, e.detail);
      events.push_back(e);
    }
    return events;
  }
  void control_stand_in(const std::wstring& folder, const std::string& settings) const {
    write(folder + L"\\standin.ini", settings);
  }
};

}  // namespace ormela_test
