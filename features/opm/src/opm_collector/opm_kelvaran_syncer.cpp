/*
 * Keeps the campaign definition file current and hands its text to the messaging server. The
 * constructor fixes the file path and, when a server URL is given, creates a remote syncer whose
 * callbacks get this object as context. start launches that syncer and a one-off task that updates
 * and loads the file. load reads the file through read_definition_file, which decodes the Base64
 * and checks and strips the signature, then passes the text and the remote version to the server.
 * The destructor waits for the task before stopping the remote syncer, because the task uses both.
 */
#include "opm_kelvaran_syncer.h"

#include <windows.h>

#include <memory>
#include <utility>
#include <vector>

#include "event_routing/requests.h"
#include "exceptions/exceptions.h"
#include "kelvaransync/basics.h"
#include "kelvaransync/kelvaran_sync_module.h"
#include "opm_event_routing/opm_event_routing_server.h"
#include "standalone/kelvaran_client_plugin.h"
#include "tasklib/task.h"
#include "utils/base64.h"
#include "utils/basics_initializer.h"
#include "utils/files.h"

namespace tyk::opm {

namespace {

constexpr wchar_t kFileName[] = L"opm.def";
constexpr char kUrlParamsRequest[] = "app.ppprovider.GetUrlParamsBase64";
// How the remote syncer stores the file: Base64.
constexpr int32_t kBase64Encoding = 1;

[[noreturn]] void throw_last_error(const char* format) {
  // The error code is read first, before another call can overwrite it, and serves both as the
  // exception's code and as the format argument.
  const DWORD code = GetLastError();
  throw tyk::exceptions::error(code, format, code);
}

// Campaign data is signed by the key sets that sign remote configuration.
bool block_signature_valid(const std::vector<uint8_t>& block) {
  tyk::basics::initializer basics;  // held over the check
  return tyk::kelvaransync::BlockSignatureValid(block);
}

}  // namespace

std::unique_ptr<opm_kelvaran_syncer_intf> opm_kelvaran_syncer_factory::create(
    const opm_kelvaran_syncer_settings& settings, std::shared_ptr<interprocess::opm_event_routing_server_intf> server,
    std::shared_ptr<tyk::log::ILogger> logger) {
  return std::make_unique<opm_kelvaran_syncer>(settings, std::move(server), std::move(logger));
}

opm_kelvaran_syncer::opm_kelvaran_syncer(const opm_kelvaran_syncer_settings& settings,
                                         std::shared_ptr<interprocess::opm_event_routing_server_intf> server,
                                         std::shared_ptr<tyk::log::ILogger> logger)
    : logging_base(std::move(logger), "data_syncer"),
      server_(std::move(server)),
      tasks_(tyk::tasklib::make_task_container()) {
  // With no folder, both path_ and remote_ stay empty, so load later finds no file and returns
  // true without touching the server.
  if (settings.destination_folder.empty()) {
    log_text<5>("Destination folder path is empty, skip initialization.");
    return;
  }
  path_ = tyk::files::path_combine_trimmed(settings.destination_folder, kFileName);
  // Without a URL the local file is still read on load, with version 0.
  if (settings.server_url.empty() || settings.server_url == L"none") return;
  remote_ = tyk::standalone::KelvaranClient::GetSyncModule()->CreateSyncerWithUrlParams(
      settings.server_url, path_, &opm_kelvaran_syncer::on_file_updated, &opm_kelvaran_syncer::get_url_params,
      settings.verification.get(), this, this->logger(), kBase64Encoding);
}

opm_kelvaran_syncer::~opm_kelvaran_syncer() {
  tasks_->cancel_and_wait(tyk::threading::universal_timeout::never());
  // The remote syncer's callbacks point here: they end before anything goes.
  if (remote_) remote_->StopSyncer();
}

void opm_kelvaran_syncer::start() {
  if (remote_) remote_->StartSyncer();
  auto task = tyk::tasklib::make_task("tyk::opm::opm_kelvaran_syncer::start", [this] {
    // A call with false as the second argument is tried first, and only on failure the one with
    // true. The file is loaded either way, so a copy already on disk still reaches the server.
    if (remote_ && !remote_->UpdateNow(0, false)) remote_->UpdateNow(0, true);
    load(true);
  });
  // Joining tasks_ lets the destructor cancel and wait for the task; the default processor is what
  // runs it.
  task->submit(tasks_->low_level());
  tyk::tasklib::get_default_task_processor()->submit(task->as_task_ifc(), false);
}

void opm_kelvaran_syncer::stop() {
  if (remote_) remote_->StopSyncer();
}

bool opm_kelvaran_syncer::load(bool check_signature) {
  try {
    std::string text;
    // A missing file counts as success; only a caught exception returns false.
    if (!read_definition_file(text, check_signature)) return true;
    if (!server_) {
      log_format_error("%s", "OPM server instance is empty!");
      return true;
    }
    // The version comes from the remote syncer, or is 0 when there is none.
    const int32_t version = remote_ ? remote_->GetConfigVersion() : 0;
    server_->set_campaign_definition_data(text, static_cast<uint32_t>(version));
    return true;
  } catch (const tyk::exceptions::detail::base& e) {
    logger()->log_ex(7, &tag(), static_cast<int>(e.code()), "Load data failed: %s", e.what());
    return false;
  }
}

bool opm_kelvaran_syncer::read_definition_file(std::string& text, bool check_signature) {
  if (remote_)
    log_format("Load OPM data (version: %d).", remote_->GetConfigVersion());
  else
    log_text<0>("Load OPM data (unknown version).");
  const DWORD attributes = path_.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path_.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    log_text<2>("OPM file with data does not exist.");
    return false;
  }
  std::string content;
  {
    // Nobody writes the file while it is read.
    HANDLE opened = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) throw_last_error("Unable to open the OPM file (error %u).");
    std::unique_ptr<void, decltype(&CloseHandle)> file(opened, &CloseHandle);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) throw_last_error("Unable to read the OPM file size (error %u).");
    // The file is refused by its reported size before any byte is read; for example, a 17 MB file
    // fails here.
    if (size.QuadPart > kMaxFileSize)
      throw tyk::exceptions::error(ERROR_FILE_TOO_LARGE, "OPM json file is too big (%lld bytes)",
                                   static_cast<long long>(size.QuadPart));
    content.resize(static_cast<size_t>(size.QuadPart));
    DWORD read = 0;
    // ReadFile may return fewer bytes than asked, so reading goes on from at until the buffer is
    // full; a read of 0 means the file is shorter than its reported size.
    for (size_t at = 0; at < content.size(); at += read) {
      if (!ReadFile(file.get(), content.data() + at, static_cast<DWORD>(content.size() - at), &read, nullptr))
        throw_last_error("Unable to read the OPM file (error %u).");
      if (read == 0) throw tyk::exceptions::error(ERROR_HANDLE_EOF, "The OPM file ended early.");
    }
  }
  std::vector<uint8_t> block = tyk::base64::decode(content.data(), content.size());
  if (check_signature) {
    if (block.size() < kSignatureSize) {
      log_format_error("%s", "File content is too small.");
      throw tyk::exceptions::error("File content is too small.");
    }
    if (!block_signature_valid(block)) {
      log_format_error("%s", "File content signature failed.");
      throw tyk::exceptions::error("File content signature failed.");
    }
    // The signature is checked over the whole decoded block, and then its trailing 144 bytes are
    // dropped: a 1,000-byte block leaves 856 bytes of text.
    block.resize(block.size() - kSignatureSize);
  } else {
    // Unchecked, the whole decoded block, trailing bytes included, becomes the text.
    log_text<5>("Sign check of OPM data has been skipped!");
  }
  text.assign(block.begin(), block.end());
  return true;
}

uint32_t opm_kelvaran_syncer::on_file_updated(void* context) {
  if (!context) return 1;
  // Maps load's result to the callback's codes: true gives 0, false gives 1.
  return static_cast<opm_kelvaran_syncer*>(context)->load(true) ? 0 : 1;
}

uint32_t opm_kelvaran_syncer::get_url_params(void*, std::string* parameters) {
  try {
    std::string result, error;
    // A false return or any error text counts as failure, and parameters is then left alone.
    if (!tyk::event_routing::SendStringRequest(kUrlParamsRequest, "0", result, error, {}) || !error.empty())
      return 1;
    // For example, "a=1" becomes "a=1&p_cpp=opm", while an empty result stays empty.
    if (!result.empty()) result += "&p_cpp=opm";
    if (parameters) *parameters = std::move(result);
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}

}  // namespace tyk::opm
