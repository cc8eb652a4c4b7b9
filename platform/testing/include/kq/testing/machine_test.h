// A fresh simulated machine for each test: created from the default image (with the
// test's overrides) in a temporary folder, pointed at by KILNQUEST_MACHINE for this
// process and every process it starts, and removed afterwards.
#pragma once
#include <gtest/gtest.h>
#include <json/value.h>

#include <memory>
#include <string>

namespace kq::testing {

// A machine in a temporary folder for the life of the object (benchmarks, tools); this
// process is pointed at it while it lives. When it goes, the processes of the machine
// still running are ended (each named on stderr) before the folder is removed.
class TempMachine {
 public:
  // image: a machine image by name ("default", "win7-sp1-x86") or path.
  explicit TempMachine(const Json::Value& overrides = Json::Value(Json::objectValue),
                       const std::string& image = "default");
  ~TempMachine();
  TempMachine(const TempMachine&) = delete;
  TempMachine& operator=(const TempMachine&) = delete;
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

class MachineTest : public ::testing::Test {
 protected:
  // Overrides merged into the default image (objects member by member, arrays replaced).
  virtual Json::Value image_overrides() const { return Json::Value(Json::objectValue); }
  // The image the machine is made from (platform/machine/images).
  virtual std::string image_name() const { return "default"; }
  void SetUp() override;
  void TearDown() override;

  const std::string& root() const { return machine_->root(); }
  // Host path of a Windows path of the machine.
  std::string host(const std::wstring& windows_path) const;
  // The bytes of a file of the machine; empty when it is missing.
  std::string file_content(const std::wstring& windows_path) const;
  // Replaces a file of the machine with `bytes` (its folder must be there).
  void write_file(const std::wstring& windows_path, const std::string& bytes) const;
  // Folder of the built binaries (tools and programs for end-to-end tests).
  static std::string bin_dir();
  // Runs a program of the build folder with KILNQUEST_MACHINE set; returns its exit
  // status and fills its standard output.
  int run_tool(const std::string& command_line, std::string* output = nullptr) const;

 private:
  std::unique_ptr<TempMachine> machine_;
};

// Ends the process of each service of the machine that still runs (simulated ones have
// none), so that a service a failed test left running goes with its machine.
void end_running_services();

// Parses a JSON text (for overrides written inline in tests).
Json::Value json(const std::string& text);
// The last line of a tool's output that is a JSON object, parsed; null when there is none
// (kqctl's reply among what else it wrote).
Json::Value json_reply(const std::string& output);

}  // namespace kq::testing
