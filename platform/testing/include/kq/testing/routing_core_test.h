// A machine whose system folder holds the routing core and the serialization module (and
// the libraries a test adds), both taken through their exports as a program would: the
// core's routers and string payloads at hand. Needs the tyk SDK.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "kq/testing/machine_test.h"
#include "tyk/event_routing/routing.h"
#include "tyk/serialization/modules.h"

namespace kq::testing {

class RoutingCoreTest : public MachineTest {
 protected:
  // Libraries of the system folder beside the routing core and the serialization module.
  virtual std::vector<std::string> more_libraries() const { return {}; }
  Json::Value image_overrides() const override {
    Json::Value libraries;
    libraries["folder"] = "C:\\Windows\\System32";
    for (const char* name : {"tykrouter", "tykserdes"}) libraries["names"].append(name);
    for (const auto& name : more_libraries()) libraries["names"].append(name);
    Json::Value image;
    image["libraries"].append(libraries);
    return image;
  }
  void SetUp() override {
    MachineTest::SetUp();
    routing_ = export_of<decltype(&::tyk_event_routing_detail_CreateModule)>(L"tykrouter.dll",
                                                                             "tyk_event_routing_detail_CreateModule")();
    serdes_ = export_of<decltype(&::tyk_serialization_detail_bin_ser_CreateBinSerializationModule)>(
        L"tykserdes.dll", "tyk_serialization_detail_bin_ser_CreateBinSerializationModule")();
    ASSERT_TRUE(routing_ && serdes_);
    routing_->GetEventRouting(events_);
    routing_->GetRequestRouting(requests_);
    routing_->GetSnowballRouting(snowballs_);
  }
  // An export of a library of the machine (loading it); null when either is missing.
  template <class F>
  static F export_of(const wchar_t* library, const char* name) {
    HMODULE module = LoadLibraryW(library);
    return module ? reinterpret_cast<F>(GetProcAddress(module, name)) : nullptr;
  }

  tyk::event_routing::mutable_data_holder text(const std::string& value) {
    tyk::event_routing::mutable_data_holder holder;
    serdes_->CreateDataHolder(holder, "string");
    tyk::serialization::data_of<tyk::serialization::string_data_t>(holder.get())->SetValue(value);
    return holder;
  }
  static std::string text_of(const tyk::event_routing::data_holder& holder) {
    auto* data = tyk::serialization::data_of<tyk::serialization::string_data_t>(holder.get());
    return data ? *data->Value() : "(none)";
  }

  std::shared_ptr<tyk::event_routing::IModule> routing_;
  std::shared_ptr<tyk::serialization::IBinSerializationModule> serdes_;
  std::shared_ptr<tyk::event_routing::IEventRouting> events_;
  std::shared_ptr<tyk::event_routing::IRequestRouting> requests_;
  std::shared_ptr<tyk::event_routing::ISnowballRouting> snowballs_;
};

}  // namespace kq::testing
