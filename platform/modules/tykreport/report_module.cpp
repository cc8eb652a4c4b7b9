// The telemetry client module of tykreport.dll: clients that keep every event as a
// record in their folder and, when the machine names an upload URL, upload the records
// with the configuration's proxy and HTTP settings; the shutdown lets stores and uploads
// under way finish.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include "kq/machine/text.h"
#include "record_store.h"
#include "tyk/dorvak_client/dorvak_client.h"
#include "tyk/sdk/file_log.h"
#include "uploader.h"

namespace {

using namespace tyk::dorvak_client;
using tyk::threading::universal_timeout;

// Made on first use and never deleted, so no exit-time destructor ever runs on it.
tyk::sdk::file_log& log() {
  static auto* made = new tyk::sdk::file_log("tykreport");
  return *made;
}

// Splits the 64-bit count into FILETIME's low and high halves and formats it in UTC as
// YYYY-MM-DDTHH:MM:SS.mmmZ; if the conversion fails, st stays zeroed and every field prints as
// zeros.
std::string utc_text(uint64_t filetime) {
  FILETIME ft{static_cast<DWORD>(filetime), static_cast<DWORD>(filetime >> 32)};
  SYSTEMTIME st{};
  FileTimeToSystemTime(&ft, &st);
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond, st.wMilliseconds);
  return text;
}

// The getters hand out the very pointers held here; configuration::copy_of is what makes
// independent copies.
class options final : public tyk::sdk::implements<options, IDorvakClientOptions> {
 public:
  void SetProxySettings(std::shared_ptr<tyk::net::ProxySettings> proxy) override { proxy_ = std::move(proxy); }
  void SetHttpSettings(std::shared_ptr<tyk::net::HttpSettings> http) override { http_ = std::move(http); }
  std::shared_ptr<tyk::net::ProxySettings> GetProxySettings() override { return proxy_; }
  std::shared_ptr<tyk::net::HttpSettings> GetHttpSettings() override { return http_; }

 private:
  std::shared_ptr<tyk::net::ProxySettings> proxy_ = std::make_shared<tyk::net::ProxySettings>();
  std::shared_ptr<tyk::net::HttpSettings> http_ = std::make_shared<tyk::net::HttpSettings>();
};

class configuration final : public tyk::sdk::implements<configuration, IDorvakClientConfiguration> {
 public:
  // A null options object is ignored, leaving the earlier options and the configured flag as they
  // were.
  void SetOptions(const std::shared_ptr<IDorvakClientOptions>& given) override {
    if (!given) return;
    // A copy: the upload reads them on its own thread while the caller keeps its objects.
    std::shared_ptr<options> kept = copy_of(*given);
    {
      std::lock_guard<std::mutex> hold(lock_);
      options_ = kept;
    }
    // What the upload will use; the proxy's credentials stay out of the log.
    auto proxy = kept->GetProxySettings();
    auto http = kept->GetHttpSettings();
    log().write("options: proxy type " + std::to_string(proxy ? proxy->type : 0) + ", server \"" +
                (proxy ? kq::text::to_utf8(proxy->name) : std::string()) + "\" port " +
                std::to_string(proxy ? proxy->port : 0) + ", request time-out " +
                std::to_string(http ? http->timeout : 0) + " ms");
    // configured_ is set only after the options are stored, and the callback runs after lock_ is
    // released. std::mutex is not recursive, so a callback that reaches settings() or GetOptions()
    // on this thread would otherwise deadlock.
    configured_ = true;
    if (changed_) changed_();
  }
  // Copies of the settings in force (the defaults for one that was handed over empty).
  tykreport::TransferSettings settings() {
    std::lock_guard<std::mutex> hold(lock_);
    tykreport::TransferSettings copy;
    if (auto proxy = options_->GetProxySettings()) copy.proxy = *proxy;
    if (auto http = options_->GetHttpSettings()) copy.http = *http;
    return copy;
  }
  // Called after each SetOptions; set once, before any client exists.
  void on_change(std::function<void()> changed) { changed_ = std::move(changed); }
  // Whether the program has handed over its options.
  bool configured() const { return configured_; }

  std::shared_ptr<IDorvakClientOptions> GetOptions() override {
    std::lock_guard<std::mutex> hold(lock_);
    // The caller gets a copy, so changing it has no effect until it is handed back through
    // SetOptions.
    return copy_of(*options_);
  }

 private:
  // Deep-copies both settings objects; a null one stays null.
  static std::shared_ptr<options> copy_of(IDorvakClientOptions& from) {
    auto copy = std::make_shared<options>();
    auto proxy = from.GetProxySettings();
    auto http = from.GetHttpSettings();
    copy->SetProxySettings(proxy ? std::make_shared<tyk::net::ProxySettings>(*proxy) : nullptr);
    copy->SetHttpSettings(http ? std::make_shared<tyk::net::HttpSettings>(*http) : nullptr);
    return copy;
  }

  std::mutex lock_;
  std::shared_ptr<options> options_ = std::make_shared<options>();
  std::function<void()> changed_;
  std::atomic<bool> configured_{false};
};

class client final : public tyk::sdk::implements<client, IDorvakClient> {
 public:
  // A client uploads only when upload_url() is not empty. The lambda holds the configuration alive
  // for the uploader and reads the settings at each call, so later SetOptions calls take effect.
  client(std::wstring folder, uint64_t random_id, const std::shared_ptr<configuration>& config)
      : folder_(std::move(folder)), random_id_(random_id) {
    const std::string url = tykreport::upload_url();
    if (!url.empty())
      uploader_ = std::make_unique<tykreport::Uploader>(folder_, url, [config] { return config->settings(); }, log());
  }

  bool Submit(const client_event& event) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (shut_down_) {
        log().write("event of category " + std::to_string(event.category) + " refused: the client is shut down");
        return false;
      }
      // Counted under the lock before the store begins, so a shut_down that starts later waits for
      // this store.
      ++storing_;
    }
    uint64_t sequence = 0;
    // The store runs outside the lock, so submits from several threads proceed together;
    // append_record settles clashes over names.
    DWORD error = tykreport::append_record(folder_, record_of(event), sequence);
    {
      std::lock_guard<std::mutex> hold(lock_);
      --storing_;
    }
    // Woken after every store, failed or not, since shut_down waits for storing_ to reach 0.
    idle_.notify_all();
    if (error) {
      log().write("event of category " + std::to_string(event.category) + " not stored: error " + std::to_string(error));
      return false;
    }
    log().write("event " + std::to_string(sequence) + " stored: category " + std::to_string(event.category) + ", type " +
                std::to_string(event.type) + ", " + std::to_string(event.payload.size()) + " bytes");
    upload();
    return true;
  }
  std::wstring GetFolder() override { return folder_; }

  // Starts uploading what is stored, when the client uploads.
  void upload() {
    if (uploader_) uploader_->wake();
  }

  // Refuses new events and ends the uploads; true when the stores and the upload under
  // way ended by the deadline (an upload that did not is aborted, its records stay).
  bool shut_down(std::chrono::steady_clock::time_point deadline, bool infinite) {
    bool stored = true;
    {
      std::unique_lock<std::mutex> hold(lock_);
      shut_down_ = true;
      if (infinite)
        idle_.wait(hold, [this] { return storing_ == 0; });
      else
        stored = idle_.wait_until(hold, deadline, [this] { return storing_ == 0; });
    }
    if (!uploader_) return stored;
    // The time left is taken after waiting for the stores. ceil turns 0.4 ms into 1 rather than 0,
    // and a deadline already past clamps to 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The clamp stops at INFINITE - 1, so a finite deadline can never be read as INFINITE.
    return uploader_->finish(infinite ? INFINITE : static_cast<DWORD>(std::clamp<int64_t>(left, 0, INFINITE - 1))) &&
           stored;
  }

 private:
  Json::Value record_of(const client_event& event) const {
    char id[24];
    // Sixteen zero-padded hex digits; an id of 255 gives "00000000000000ff".
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(random_id_));
    Json::Value record;
    record["time"] = utc_text(event.time);
    record["client_id"] = id;
    record["category"] = event.category;
    record["type"] = event.type;
    Json::Value& product = record["product"];
    product["code"] = event.product_code;
    product["subcode"] = event.product_subcode;
    product["version"] = kq::text::to_utf8(event.product_version);
    product["build"] = event.build;
    product["hardware_id"] = kq::text::to_utf8(event.hardware_id);
    product["installation_guid"] = kq::text::to_utf8(event.installation_guid);
    Json::Value& payload = record["payload"];
    payload["format"] = event.payload_format;
    payload["format_version"] = event.payload_format_version;
    payload["size"] = static_cast<Json::UInt64>(event.payload.size());
    // The payload goes in as base64 text, with its byte count kept beside it in size.
    payload["base64"] = tykreport::base64(event.payload);
    return record;
  }

  std::wstring folder_;
  uint64_t random_id_;
  std::mutex lock_;
  std::condition_variable idle_;
  int storing_ = 0;
  bool shut_down_ = false;
  std::unique_ptr<tykreport::Uploader> uploader_;  // last: ends before the rest goes
};

class report_module final : public tyk::sdk::implements_module<report_module, IDorvakClientModule> {
 public:
  report_module() {
    // New options start an upload of what waits (records of earlier runs too).
    configuration_->on_change([this] {
      for (const auto& c : live_clients()) c->upload();
    });
  }

  std::shared_ptr<IDorvakClient> CreateClient(const std::wstring& folder) override {
    auto made = std::make_shared<client>(folder, random_id_.load(), configuration_);
    std::lock_guard<std::mutex> hold(lock_);
    // Expired entries are pruned at each creation, so clients_ grows only with live clients.
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [](const auto& c) { return c.expired(); }),
                   clients_.end());
    clients_.push_back(made);
    log().write("client created over " + kq::text::to_utf8(folder));
    // If the options are already there, the upload starts at once; otherwise the SetOptions
    // callback starts it later.
    if (configuration_->configured()) made->upload();
    return made;
  }

  void Shutdown(universal_timeout timeout) override {
    log().write(timeout.infinite ? std::string("Shutdown (no time-out)")
                                 : "Shutdown (time-out " + std::to_string(timeout.duration / 1000) + " ms)");
    std::vector<std::shared_ptr<client>> clients = live_clients();
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Emptying the list keeps later SetOptions calls from waking clients that are shutting down.
      clients_.clear();
    }
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::microseconds(timeout.infinite ? 0 : std::max<int64_t>(timeout.duration, 0));
    bool ended = true;
    // One deadline is shared by all clients in turn. The call comes before && ended, so every
    // client is still shut down after one has failed.
    for (const auto& c : clients) ended = c->shut_down(deadline, timeout.infinite) && ended;
    log().write(ended ? "Shutdown done" : "Shutdown: stores or uploads still under way at the time-out");
  }

  std::shared_ptr<IDorvakClientConfiguration> GetConfiguration() override { return configuration_; }
  void SetLogFile(const std::wstring& path) override { log().set_path(path); }
  // Read by CreateClient, so only clients created after this call carry the new id.
  void SetRandomId(uint64_t id) override { random_id_ = id; }

 private:
  // Takes strong references under the lock, so callers act on the clients without holding lock_.
  std::vector<std::shared_ptr<client>> live_clients() {
    std::vector<std::shared_ptr<client>> live;
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& weak : clients_)
      if (auto c = weak.lock()) live.push_back(std::move(c));
    return live;
  }

  std::mutex lock_;
  std::vector<std::weak_ptr<client>> clients_;
  std::atomic<uint64_t> random_id_{0};
  std::shared_ptr<configuration> configuration_ = std::make_shared<configuration>();
};

const std::shared_ptr<tyk::sdk::library_lifetime>& lifetime() {
  static const auto object = std::make_shared<tyk::sdk::library_lifetime>();
  return object;
}

// Created once, on first use, and registered with the library's lifetime object at creation.
const std::shared_ptr<report_module>& module() {
  static const std::shared_ptr<report_module> object = [] {
    auto created = std::make_shared<report_module>();
    lifetime()->register_module(tyk::mi::module_key(created.get()));
    return created;
  }();
  return object;
}

}  // namespace

// Every call returns the same module object.
std::shared_ptr<IDorvakClientModule> tyk_dorvak_client_detail_CreateDorvakClientModule() { return module(); }

std::shared_ptr<tyk::mi::IModuleLifetime> tyk_dorvak_client_detail_GetModuleLifetimeObject() { return lifetime(); }
