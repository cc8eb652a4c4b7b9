// A machine on which this test program is the service's process as far as the RPC
// service goes: the settings service and the RPC service registered as plug-ins, the
// service's endpoints open; kqctl (the user interface's stand-in) runs beside it in the
// product's folder.
#pragma once
#include <json/value.h>

#include <memory>
#include <string>

#include "standalone/rpc_svc.h"
#include "standalone_fixture.h"

namespace standalone_test {

class RpcServiceTest : public StandaloneTest {
 protected:
  Json::Value image_overrides() const override;
  void SetUp() override;
  void TearDown() override;

  // kqctl's exit status; its one line of JSON in `reply`, everything it wrote in `output`.
  int kqctl(const std::string& arguments, Json::Value* reply = nullptr, std::string* output = nullptr) const;

  std::shared_ptr<tyk::standalone::SettingsSvc> settings;
  std::shared_ptr<tyk::standalone::RpcSvc> rpc;
};

// Takes a plug-in's name in the process-wide registry, so the one before it is released
// (the registry cannot be emptied for one test: clearing it closes it for good).
class Vacant : public tyk::standalone::ILibrary {
 public:
  explicit Vacant(std::wstring name) : name_(std::move(name)) {}
  std::wstring GetName() override { return name_; }

 private:
  std::wstring name_;
};

// Whether the user-interface endpoint of the session can be reached (or not, when
// `expected` is false), within a bound.
bool ui_listens(uint32_t session, bool expected = true);

// `text` in single quotes for the shell.
std::string quoted(const std::string& text);

}  // namespace standalone_test
