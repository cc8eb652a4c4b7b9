/*
 * Uploads the client folder's stored records to one URL from a worker thread and deletes each
 * record only after a 2xx answer. The constructor starts the thread, wake() sets off a round, and
 * finish() or the destructor stops it through the stop event, which every wait also watches. A
 * round sends the oldest records in batches until none are left; on failure it retries with
 * doubling back-offs, at most kAttempts times. Each batch reads fresh settings and uses a new
 * libcurl handle, and libcurl's progress callback polls the shared abort_ flag so that a transfer
 * can be cut short.
 */
#include "uploader.h"

#include <curl/curl.h>
#include <json/writer.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "kq/machine/machine.h"
#include "kq/machine/text.h"
#include "record_store.h"

namespace tykreport {

namespace {

using kq::text::to_utf8;

// The URL as the log shows it: without a login.
std::string without_login(const std::string& url) {
  // Falls back to a fixed text when libcurl cannot parse the URL, and clears user and password
  // otherwise, so no login from the URL reaches the log.
  std::string shown = "(not a URL)";
  CURLU* parts = curl_url();
  if (parts && curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    curl_url_set(parts, CURLUPART_USER, nullptr, 0);
    curl_url_set(parts, CURLUPART_PASSWORD, nullptr, 0);
    char* text = nullptr;
    if (curl_url_get(parts, CURLUPART_URL, &text, 0) == CURLUE_OK) shown = text;
    curl_free(text);
  }
  curl_url_cleanup(parts);
  return shown;
}

// Maps the settings' version codes to libcurl's; any other value gives -1, which post reports
// without sending.
long curl_http_version(int32_t version) {
  switch (version) {
    case 0x100: return CURL_HTTP_VERSION_1_0;
    case 0x101: return CURL_HTTP_VERSION_1_1;
    case 0x200: return CURL_HTTP_VERSION_2_0;
    default: return -1;
  }
}

unsigned long curl_auth(int32_t scheme) {
  static constexpr unsigned long kByScheme[] = {CURLAUTH_NONE,   CURLAUTH_NONE,      CURLAUTH_BASIC,
                                                CURLAUTH_DIGEST, CURLAUTH_NEGOTIATE, CURLAUTH_NTLM,
                                                CURLAUTH_DIGEST_IE, CURLAUTH_NTLM_WB, CURLAUTH_ONLY,
                                                CURLAUTH_ANYSAFE};
  // Schemes 0 and 1 map to none, and 10 and above to any; post calls this only for positive
  // schemes.
  return scheme >= 10 ? CURLAUTH_ANY : kByScheme[scheme];
}

// What a transfer's callbacks share: the abort flag and the size bound of the answer.
struct Transfer {
  // Points at the uploader's abort_, so finish() and the destructor can stop a transfer under way.
  const std::atomic<bool>* abort;
  uint64_t limit;  // 0: none
  uint64_t received = 0;
};

size_t discard_answer(char*, size_t size, size_t count, void* data) {
  auto* transfer = static_cast<Transfer*>(data);
  // Counts the answer's bytes and drops them; returning 0 past the limit makes libcurl end the
  // transfer with a write error, so post gets no status.
  transfer->received += size * count;
  return transfer->limit && transfer->received > transfer->limit ? 0 : size * count;
}

int check_abort(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl abort the transfer.
  return static_cast<Transfer*>(data)->abort->load() ? 1 : 0;
}

// Needs a non-empty batch: 100 records from 1 give "100 records (1 to 100)", and the single record
// 101 gives "1 record (101)".
std::string range_of(const std::vector<StoredRecord>& batch) {
  return std::to_string(batch.size()) + (batch.size() == 1 ? " record (" : " records (") +
         std::to_string(batch.front().sequence) +
         (batch.size() == 1 ? ")" : " to " + std::to_string(batch.back().sequence) + ")");
}

}  // namespace

std::string upload_url() {
  try {
    // No machine root, no telemetry section, a section that is not an object, or a read that
    // throws all give an empty URL.
    if (kq::machine::existing_root().empty()) return {};
    const Json::Value section = kq::machine::meta_json("image.telemetry");
    return section.isObject() ? section.get("upload_url", "").asString() : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

Uploader::Uploader(std::wstring client_folder, std::string url, std::function<TransferSettings()> settings,
                   tyk::sdk::file_log& log)
    : folder_(std::move(client_folder)),
      url_(std::move(url)),
      settings_(std::move(settings)),
      log_(log),
      wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      ended_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  log_.write("uploads to " + without_login(url_));
  worker_ = std::thread([this] { run(); });
}

Uploader::~Uploader() {
  // abort_ is set first, so a transfer in progress ends at its next progress poll instead of
  // holding up the join; the handles close only after the thread is gone.
  abort_ = true;
  SetEvent(stop_);
  worker_.join();
  CloseHandle(wake_);
  CloseHandle(stop_);
  CloseHandle(ended_);
}

void Uploader::wake() { SetEvent(wake_); }

bool Uploader::finish(DWORD timeout_ms) {
  SetEvent(stop_);
  // On time-out the worker is still busy, and abort_ cuts a running transfer short; the worker is
  // not joined here.
  if (WaitForSingleObject(ended_, timeout_ms) == WAIT_OBJECT_0) return true;
  abort_ = true;
  return false;
}

void Uploader::run() {
  // If libcurl fails to start no round runs, but ended_ is still set so finish() returns at once.
  if (CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT)) {
    log_.write(std::string("no uploads: libcurl did not start: ") + curl_easy_strerror(code));
  } else {
    // stop_ comes first: when both are set the wait reports the lowest index, so a stop wins over
    // a pending wake and ends the loop.
    const HANDLE signals[] = {stop_, wake_};
    while (WaitForMultipleObjects(2, signals, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) round();
    curl_global_cleanup();
  }
  SetEvent(ended_);
}

void Uploader::round() {
  for (int attempt = 1;; ++attempt) {
    std::string failure;
    if (send_all(failure) != Outcome::Failed) return;
    const std::string attempted =
        "upload attempt " + std::to_string(attempt) + " of " + std::to_string(kAttempts) + " failed for " + failure;
    if (attempt == kAttempts) {
      // Bounded: the next record stored (or new options) starts another round.
      ResetEvent(wake_);
      log_.write(attempted + "; the records wait for the next one stored");
      return;
    }
    // With kFirstBackoffMs at 30000, attempts 1 to 5 wait 30, 60, 120, 240 and 480 s.
    const DWORD delay = kFirstBackoffMs << (attempt - 1);
    log_.write(attempted + "; next in " + std::to_string(delay / 1000) + " s");
    // Only stop_ ends the back-off early; a wake that arrives meanwhile stays pending for run().
    if (WaitForSingleObject(stop_, delay) != WAIT_TIMEOUT) return;
  }
}

Uploader::Outcome Uploader::send_all(std::string& failure) {
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  for (;;) {
    if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) return Outcome::Stopped;
    // Takes at most kBatch of the oldest records per request; the tests expect 101 stored records
    // to go as 100, then 1.
    const std::vector<StoredRecord> batch = oldest_records(folder_, kBatch);
    if (batch.empty()) return Outcome::Sent;
    Json::Value body;
    Json::Value& records = body["records"] = Json::Value(Json::arrayValue);
    for (const StoredRecord& stored : batch) records.append(stored.record);
    const std::string text = Json::writeString(compact, body);

    // Read for each batch, so options set while the store drains apply to the next request; only
    // proxy types 2 and 3 use a proxy.
    const TransferSettings settings = settings_();
    const bool proxied = settings.proxy.type == 2 || settings.proxy.type == 3;
    std::string why;
    long status = post(text, settings, proxied, why);
    // Falls back only when no HTTP answer came at all (status 0), since an error status through
    // the proxy counts as an answer; never after an abort.
    if (!status && proxied && settings.proxy.fallback && !abort_) {
      log_.write("upload through the proxy failed (" + why + "); trying without it");
      status = post(text, settings, false, why);
    }
    if (status < 200 || status > 299) {
      if (abort_) {
        log_.write("upload of " + range_of(batch) + " aborted; the records stay");
        return Outcome::Stopped;
      }
      // Status 0 means libcurl failed, so the reason is libcurl's message.
      failure = range_of(batch) + ": " + (status ? "HTTP " + std::to_string(status) : why);
      return Outcome::Failed;
    }
    // Deletes only after a 2xx, so a process killed before this point sends the batch again on the
    // next run: records may arrive twice but stay on disk until answered. A failed delete leaves
    // that record and those after it for the next attempt.
    for (const StoredRecord& stored : batch)
      if (DWORD error = remove_record(folder_, stored.sequence)) {
        failure = range_of(batch) + ": record " + std::to_string(stored.sequence) +
                  " was sent but not deleted, error " + std::to_string(error);
        return Outcome::Failed;
      }
    log_.write("uploaded " + range_of(batch) + ", HTTP " + std::to_string(status));
  }
}

long Uploader::post(const std::string& body, const TransferSettings& settings, bool through_proxy,
                    std::string& failure) {
  const tyk::net::HttpSettings& http = settings.http;
  const tyk::net::ProxySettings& proxy = settings.proxy;
  const long version = curl_http_version(http.httpVersion);
  if (version < 0) {
    char text[64];
    std::snprintf(text, sizeof text, "HTTP version 0x%X is not supported", static_cast<unsigned>(http.httpVersion));
    failure = text;
    return 0;
  }
  // A new handle trusts the machine's root store (the Win32 stand-in sees to it).
  CURL* handle = curl_easy_init();
  if (!handle) {
    failure = "libcurl made no handle";
    return 0;
  }
  char error[CURL_ERROR_SIZE] = "";
  Transfer transfer{&abort_, http.maxResponseSize};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // Flag bit 1 sends an empty Expect header, which stops libcurl from adding its own and waiting
  // for a 100 Continue.
  if (http.flags & 1) headers = curl_slist_append(headers, "Expect:");
  curl_slist* resolve = nullptr;
  for (const tyk::net::ResolveEntry& entry : http.resolveEntries)
    resolve = curl_slist_append(resolve, (to_utf8(entry.host) + ":" + std::to_string(entry.port) + ":" +
                                          to_utf8(entry.address)).c_str());

  CURLcode set = CURLE_OK;
  auto option = [&](CURLoption which, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(handle, which, value);
  };
  option(CURLOPT_ERRORBUFFER, error);
  option(CURLOPT_URL, url_.c_str());
  option(CURLOPT_PROTOCOLS_STR, "http,https");
  option(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  option(CURLOPT_NOSIGNAL, 1L);
  option(CURLOPT_POST, 1L);
  // libcurl keeps a pointer to the body rather than a copy, so body must stay alive until the
  // perform below.
  option(CURLOPT_POSTFIELDS, body.data());
  option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  option(CURLOPT_HTTPHEADER, headers);
  option(CURLOPT_HTTP_VERSION, version);
  option(CURLOPT_USERAGENT, to_utf8(http.userAgent).c_str());
  // A negative timeout becomes 0, which libcurl takes as no limit; a value above LONG_MAX is
  // capped.
  option(CURLOPT_TIMEOUT_MS, static_cast<long>(std::clamp<int64_t>(http.timeout, 0, LONG_MAX)));
  option(CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  option(CURLOPT_LOW_SPEED_TIME, 15L);
  option(CURLOPT_LOW_SPEED_LIMIT, 10L);
  option(CURLOPT_SSL_VERIFYPEER, http.verifyPeer ? 1L : 0L);
  option(CURLOPT_SSL_VERIFYHOST, http.verifyHost ? 2L : 0L);
  option(CURLOPT_SSL_OPTIONS, (http.flags & 2) ? 0L : static_cast<long>(CURLSSLOPT_NO_REVOKE));
  option(CURLOPT_FOLLOWLOCATION, http.followRedirects ? 1L : 0L);
  option(CURLOPT_MAXREDIRS, 10L);
  option(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  option(CURLOPT_IPRESOLVE, http.ipMode == 1   ? CURL_IPRESOLVE_V4
                            : http.ipMode == 2 ? CURL_IPRESOLVE_V6
                                               : CURL_IPRESOLVE_WHATEVER);
  if (resolve) option(CURLOPT_RESOLVE, resolve);
  if (http.authScheme > 0) {
    option(CURLOPT_HTTPAUTH, curl_auth(http.authScheme));
    option(CURLOPT_USERNAME, to_utf8(http.userName).c_str());
    option(CURLOPT_PASSWORD, to_utf8(http.password).c_str());
  }
  if (through_proxy) {
    option(CURLOPT_PROXYTYPE, static_cast<long>(proxy.type == 3 ? CURLPROXY_SOCKS4 : CURLPROXY_HTTP));
    option(CURLOPT_PROXY, to_utf8(proxy.name).c_str());
    option(CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
    // Set to empty so that no no_proxy rule from the environment bypasses the configured proxy.
    option(CURLOPT_NOPROXY, "");  // the environment's exceptions do not count
    if (proxy.authorization) {
      option(CURLOPT_PROXYAUTH, proxy.authorization == 1 ? CURLAUTH_BASIC : CURLAUTH_NTLM);
      option(CURLOPT_PROXYUSERNAME, to_utf8(proxy.userName).c_str());
      option(CURLOPT_PROXYPASSWORD, to_utf8(proxy.password).c_str());
    }
  } else {
    option(CURLOPT_PROXY, "");  // neither a proxy nor the environment's
  }
  option(CURLOPT_WRITEFUNCTION, discard_answer);
  option(CURLOPT_WRITEDATA, &transfer);
  option(CURLOPT_XFERINFOFUNCTION, check_abort);
  option(CURLOPT_XFERINFODATA, &transfer);
  option(CURLOPT_NOPROGRESS, 0L);

  long status = 0;
  const CURLcode code = set != CURLE_OK ? set : curl_easy_perform(handle);
  // The status is read only after a finished transfer; otherwise it stays 0 and failure holds the
  // error buffer's text, or libcurl's generic message if the buffer is empty.
  if (code == CURLE_OK)
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  else
    failure = error[0] ? error : curl_easy_strerror(code);
  curl_easy_cleanup(handle);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  return status;
}

}  // namespace tykreport
