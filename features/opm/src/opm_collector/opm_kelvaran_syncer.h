// The campaign definition sync: a further syncer of the remote-configuration module keeps
// "opm.def" (Base64 of the definition text and its 144-byte signature block) in the
// destination folder current; after each download, and once when started, the file is
// read, decoded and checked, and the definition text goes to the messaging server with
// the syncer's "ConfigVersion".
//
//   auto syncer = factory.create({url, folder, nullptr}, server, logger);
//   syncer->start();
//   ...
//   syncer->stop();
//   syncer.reset();   // waits for the start task
//
// load runs on the start task, on the remote syncer's thread and on the owner's; it
// changes no state, so the calls may overlap. The server queues what it gets.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "log/log.h"
#include "tasklib/task_container.h"

namespace tyk::http {
class ProxySettings;
}

namespace tyk::kelvaransync {
class IKelvaranSyncer;
}

namespace tyk::opm {

namespace interprocess {
class opm_event_routing_server_intf;
}

class opm_kelvaran_syncer_intf {
 public:
  virtual ~opm_kelvaran_syncer_intf() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // False only when a framework exception was caught (logged); nothing is handed on then.
  virtual bool load(bool check_signature) = 0;
};

struct opm_kelvaran_syncer_settings {
  // Empty or "none": nothing is downloaded.
  std::wstring server_url;
  // Empty: the syncer does nothing.
  std::wstring destination_folder;
  // Handed to the remote syncer when present.
  std::shared_ptr<const tyk::http::ProxySettings> verification;
};

class opm_kelvaran_syncer_factory {
 public:
  virtual ~opm_kelvaran_syncer_factory() = default;
  // What the remote-configuration module throws reaches the caller.
  virtual std::unique_ptr<opm_kelvaran_syncer_intf> create(
      const opm_kelvaran_syncer_settings& settings,
      std::shared_ptr<interprocess::opm_event_routing_server_intf> server, std::shared_ptr<tyk::log::ILogger> logger);
};

class opm_kelvaran_syncer final : public opm_kelvaran_syncer_intf, public tyk::log::logging_base {
 public:
  // The largest definition file read; a larger one is refused before reading.
  static constexpr int64_t kMaxFileSize = 16 * 1024 * 1024;
  // The trailing signature block of the decoded file.
  static constexpr size_t kSignatureSize = 144;

  opm_kelvaran_syncer(const opm_kelvaran_syncer_settings& settings,
                      std::shared_ptr<interprocess::opm_event_routing_server_intf> server,
                      std::shared_ptr<tyk::log::ILogger> logger);
  // Cancels and waits for the start task, then stops the remote syncer.
  ~opm_kelvaran_syncer() override;
  opm_kelvaran_syncer(const opm_kelvaran_syncer&) = delete;
  opm_kelvaran_syncer& operator=(const opm_kelvaran_syncer&) = delete;

  void start() override;
  void stop() override;
  bool load(bool check_signature) override;

  // The remote syncer's callbacks (context: the syncer). 0 success, 1 failure.
  static uint32_t on_file_updated(void* context);
  // "app.ppprovider.GetUrlParamsBase64" for element 0, with "&p_cpp=opm" when not empty;
  // the text is left as it was on failure.
  static uint32_t get_url_params(void* context, std::string* parameters);

  const std::wstring& definition_file_path() const { return path_; }

 private:
  // The definition text; false when there is no file. Throws tyk::exceptions::error
  // when the file cannot be read or fails its check.
  bool read_definition_file(std::string& text, bool check_signature);

  std::wstring path_;
  std::shared_ptr<tyk::kelvaransync::IKelvaranSyncer> remote_;
  std::shared_ptr<interprocess::opm_event_routing_server_intf> server_;
  std::shared_ptr<tyk::tasklib::task_container> tasks_;
};

}  // namespace tyk::opm
