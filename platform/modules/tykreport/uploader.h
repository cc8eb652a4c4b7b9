// The upload of a telemetry client's records: a worker thread of the client's own POSTs
// the oldest records, a batch at a time, to the machine's upload URL and deletes a batch
// only after a 2xx answer, so a crash between the answer and the delete sends a record
// twice but loses none. A failed attempt is tried again after a back-off that doubles
// (on the machine's clock); after the last one the records wait for the next wake-up.
#pragma once
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "tyk/net/net_settings.h"
#include "tyk/sdk/file_log.h"

namespace tykreport {

// The upload URL the machine's image names ("telemetry": {"upload_url"}); empty: none.
std::string upload_url();

// The proxy and HTTP settings in force when an attempt starts.
struct TransferSettings {
  tyk::net::ProxySettings proxy;
  tyk::net::HttpSettings http;
};

class Uploader {
 public:
  static constexpr size_t kBatch = 100;               // records per request
  static constexpr int kAttempts = 6;                 // per round
  static constexpr DWORD kFirstBackoffMs = 30000;     // doubled after each failed attempt

  Uploader(std::wstring client_folder, std::string url, std::function<TransferSettings()> settings,
           tyk::sdk::file_log& log);
  // Ends the worker, aborting an attempt under way (its records stay).
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Starts a round unless one runs (records stored, options changed). Never blocks.
  void wake();
  // No new attempt; true when the worker ended by the deadline, else the attempt under
  // way is aborted.
  bool finish(DWORD timeout_ms);

 private:
  enum class Outcome { Sent, Failed, Stopped };
  void run();
  void round();
  Outcome send_all(std::string& failure);
  // The HTTP status (0 when the transfer failed, `failure` then says why).
  long post(const std::string& body, const TransferSettings& settings, bool through_proxy, std::string& failure);

  const std::wstring folder_;
  const std::string url_;
  const std::function<TransferSettings()> settings_;
  tyk::sdk::file_log& log_;
  HANDLE wake_;   // auto-reset
  HANDLE stop_;   // manual-reset
  HANDLE ended_;  // manual-reset
  std::atomic<bool> abort_{false};
  std::thread worker_;
};

}  // namespace tykreport
