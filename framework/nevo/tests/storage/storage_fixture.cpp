#include "storage_fixture.h"

#include <vector>

#include "nevo_testing/records.h"
#include "utils/json_helpers.h"
#include "utils/registry.h"

// The store lies in the service's 32-bit registry view; this test process is 32-bit too.
extern "C" __attribute__((visibility("default"))) const int kq_process_wow64 = 1;

namespace nevo_storage_test {

namespace nevo = tyk::nevo;

Json::Value StorageTest::image_overrides() const {
  Json::Value image = ServicesTest::image_overrides();
  Json::Value wow64 = image["libraries"][0];
  wow64["folder"] = "C:\\Windows\\SysWOW64";
  image["libraries"].append(wow64);
  return image;
}

void StorageTest::TearDown() {
  handler_.reset();
  emitter_.reset();
  common_.reset();
  watcher_.reset();
  manager_.reset();
  ServicesTest::TearDown();
}

std::shared_ptr<nevo::adapter_network_event_notifier_intf> StorageTest::notifier() {
  // The fixture's double, shared with the store.
  return notifier_;
}

std::shared_ptr<nevo::storage_manager_intf> StorageTest::manager() {
  if (!manager_)
    manager_ = nevo::storage_manager::factory().create(kRoot, notifier(), process_logger(), bxlog::logger_holder());
  return manager_;
}

std::shared_ptr<nevo::storage_watcher_intf> StorageTest::watcher() {
  if (!watcher_) watcher_ = nevo::storage_watcher::factory().create(kRoot, process_logger(), bxlog::logger_holder());
  return watcher_;
}

std::shared_ptr<nevo::common_storage_intf> StorageTest::common() {
  if (!common_)
    common_ = nevo::common_storage::factory().create(manager(), watcher(), process_logger(), bxlog::logger_holder());
  return common_;
}

std::shared_ptr<nevo::app_storage_intf> StorageTest::app(const std::wstring& app_id) {
  return nevo::app_storage::factory().create(app_id, manager(), watcher(), process_logger(), bxlog::logger_holder());
}

void StorageTest::serve_requests() {
  handler_ = std::make_unique<nevo::event_routing_storage_handler>(
      checker_, kVendor, common(), process_logger(), bxlog::logger_holder(),
      [this](const std::wstring& vendor, const std::wstring& app_id) {
        EXPECT_EQ(vendor, kVendor);
        return app(app_id);
      });
}

void StorageTest::raise_events() {
  emitter_ = std::make_unique<nevo::event_routing_storage_emitter>(kVendor, common(), process_logger(),
                                                                   bxlog::logger_holder());
}

GUID StorageTest::stage_identified_network(DWORD n) {
  const GUID id = nevo_testing::make_guid(n);
  auto network = nevo_testing::make_network(id, L"Office", {nevo::INTERNET, nevo::NONE});
  auto connection = nevo_testing::connect(
      network, nevo_testing::wired_adapter(nevo_testing::make_guid(0xA0 + n), "{wired}", "10.0.0.5", 24, "10.0.0.1"),
      {nevo::INTERNET, nevo::NONE});
  nevo_testing::prefer_route(*network, connection, "10.0.0.1", 10);
  notifier_->add_network(network);
  notifier_->set_started(true);
  return id;
}

bool StorageTest::key_exists(const std::wstring& relative) {
  return tyk::registry::exists(HKEY_LOCAL_MACHINE, key(relative).c_str(), nullptr);
}

bool StorageTest::raw_value(const std::wstring& relative, const std::wstring& name, std::string& data, DWORD& type) {
  std::vector<BYTE> bytes;
  const std::wstring path = std::wstring(kHiveRoot) + L"\\" + relative;
  if (!tyk::registry::query_value(HKEY_LOCAL_MACHINE, path.c_str(), name.c_str(), bytes, &type, KEY_WOW64_64KEY))
    return false;
  data.assign(bytes.begin(), bytes.end());
  return true;
}

void StorageTest::write_sz(const std::wstring& relative, const std::wstring& name, const std::wstring& text) {
  ASSERT_TRUE(tyk::registry::set_string(HKEY_LOCAL_MACHINE, key(relative).c_str(), name.c_str(), text, REG_SZ));
}

size_t StorageTest::app_key_count() { return subkeys(kRoot).size(); }

std::vector<std::wstring> StorageTest::subkeys(const std::wstring& path) {
  std::vector<std::wstring> names;
  tyk::registry::enum_subkeys(HKEY_LOCAL_MACHINE, path.c_str(), names);
  return names;
}

std::string StorageTest::text_of(const Json::Value& value) { return tyk::json::to_compact_string(value); }

Json::Value StorageTest::set_args(const char* app_id, const GUID& network, const char* key_name,
                                  const Json::Value& value) {
  Json::Value args;
  args["app_id"] = app_id;
  args["network_id"] = nevo::guid_to_string(network);
  args["key"] = key_name;
  args["value"] = value;
  return args;
}

}  // namespace nevo_storage_test
