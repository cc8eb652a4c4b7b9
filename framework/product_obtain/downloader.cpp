#include "product_obtain/downloader.h"

#include <sddl.h>
#include <windows.h>

#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exceptions/exceptions.h"
#include "lifetime/lifetime_object.h"
#include "net/download_to_file.h"
#include "ormela/product_env.h"
#include "tyk/basics.h"
#include "utils/accounts.h"
#include "utils/basics_initializer.h"
#include "utils/files.h"
#include "utils/hex.h"
#include "utils/random.h"
#include "utils/string_conv.h"
#include "utils/string_format.h"

namespace tyk::framework::product_obtain {

namespace {

using tyk::exceptions::error;

constexpr unsigned kNotGenuine = 577;      // ERROR_INVALID_IMAGE_HASH
constexpr unsigned kBadTransfer = 232;     // ERROR_NO_DATA
constexpr unsigned kCanceled = 995;        // ERROR_OPERATION_ABORTED
constexpr DWORD kReleasePatience = 30000;  // ms the transfer gets to let go of its file
constexpr DWORD kRetryStep = 10;

// The key sets the common library checks installers against, in the order they are
// tried: the maker's, the installers', then one per brand that has its own.
constexpr DWORD kMakerKeys = 0x1;
constexpr DWORD kInstallerKeys = 0x2;
constexpr DWORD kPellamKeys = 0x4;
constexpr DWORD kOrlendKeys = 0x8;
constexpr int32_t kPellam = 2;
constexpr int32_t kOrlend = 3;

// "D:P(A;OICI;GA;;;<the process's account>)": nobody else may reach what is downloaded.
// Empty, with the last error, when the account cannot be told.
std::wstring owner_only_descriptor() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::wstring sid;
  DWORD failure = ERROR_SUCCESS;
  try {
    sid = tyk::systools::get_token_user_sid(token);
  } catch (const error& e) {
    failure = e.code();
  }
  CloseHandle(token);
  SetLastError(failure);
  return sid.empty() ? std::wstring() : L"D:P(A;OICI;GA;;;" + sid + L")";
}

std::wstring guid_text(const GUID& g) {
  std::wstring text;
  return wstring_format(text, L"%08lx-%04hx-%04hx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx",
                        static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                        g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

std::wstring default_file_name() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  uint64_t ticks = (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  uint64_t seconds = ticks / 10000000ULL - 11644473600ULL;
  return L"tyk_setup_" + std::to_wstring(seconds) + L".exe";
}

// A plain name: no folder part, no drive, not "." or "..".
bool is_plain_file_name(const std::wstring& name) {
  return name.find_first_of(L"\\/:") == std::wstring::npos && name != L"." && name != L"..";
}

// The download folder goes with the failure; a transfer that still holds its file gets
// time to let go of it.
void remove_download_folder(const std::wstring& folder) {
  for (DWORD waited = 0; !tyk::files::remove_directory_tree(folder) && waited < kReleasePatience; waited += kRetryStep)
    Sleep(kRetryStep);
}

// A downloaded file once the transfer has closed it, held for reading only while it is
// checked: nobody writes it meanwhile.
class closed_file {
 public:
  explicit closed_file(const std::wstring& path) {
    for (DWORD waited = 0;; waited += kRetryStep) {
      handle_ = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
      if (handle_ != INVALID_HANDLE_VALUE) return;
      DWORD failure = GetLastError();
      if (failure != ERROR_SHARING_VIOLATION) throw error(failure, L"Cannot open '%ls', the downloaded file.", path.c_str());
      if (waited >= kReleasePatience)
        throw error(failure, L"'%ls' is still being written.", path.c_str());
      Sleep(kRetryStep);
    }
  }
  ~closed_file() { CloseHandle(handle_); }
  closed_file(const closed_file&) = delete;
  closed_file& operator=(const closed_file&) = delete;
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// What the transfer's continuation hands back. It may still run after download_file has
// returned (a cancelled or failed wait), so it shares the state and the event with it.
struct transfer_state {
  HANDLE completion = nullptr;
  std::mutex lock;
  int32_t status = -1;
  std::exception_ptr failure;
  ~transfer_state() {
    if (completion) CloseHandle(completion);
  }
};

void verify_embedded_signature(const std::wstring& path) {
  tyk::basics::initializer basics;
  auto verify = reinterpret_cast<decltype(&::DSA_FileVerify)>(GetProcAddress(basics.module(), "DSA_FileVerify"));
  if (verify) {
    std::vector<DWORD> selections{kMakerKeys, kInstallerKeys};
    int32_t brand = tyk::product_env::get_product_environment().brand;
    if (brand == kPellam) selections.push_back(kPellamKeys);
    if (brand == kOrlend) selections.push_back(kOrlendKeys);
    for (DWORD selection : selections)
      if (verify(path.c_str(), 0, selection, 0, 0)) return;
  }
  throw error(kNotGenuine, "Invalid digital signature of %s", to_narrow(path).c_str());
}

// The digest line against the file: 64 hexadecimal digits (either case) equal to its
// SHA-256. A digest that cannot be produced or a line that is no digest is no match.
void verify_digest_line(const std::string& line, const std::wstring& installer) {
  if (line.size() != 64) throw error(kNotGenuine, "Invalid digital signature size %s", to_narrow(installer).c_str());
  std::array<BYTE, 32> expected{};
  bool digits = true;
  for (size_t i = 0; i < expected.size(); ++i) {
    uint8_t high = hex_char_value(line[2 * i]), low = hex_char_value(line[2 * i + 1]);
    digits = digits && high < 16 && low < 16;
    expected[i] = static_cast<BYTE>(high << 4 | (low & 15));
  }
  std::array<BYTE, 32> actual{};
  int produced = -1;
  if (digits) {
    tyk::basics::initializer basics;
    auto digest = reinterpret_cast<decltype(&::sha256GenerateFromName)>(
        GetProcAddress(basics.module(), "sha256GenerateFromName"));
    if (digest) produced = digest(installer.c_str(), actual.data());
  }
  if (produced != 0 || actual != expected)
    throw error(kNotGenuine, "Invalid external digital signature %s", to_narrow(installer).c_str());
}

[[noreturn]] void unreadable_signature(const std::wstring& signature, const std::string& reason) {
  std::string text;
  string_format(text, "Could not read sig file (%s) (%s)", to_narrow(signature).c_str(), reason.c_str());
  throw error(kBadTransfer, text.c_str());
}

// The first line of the signature file, read as text (a carriage return before the line
// feed is not part of it).
void verify_signature_file(const std::wstring& installer, const std::wstring& signature, HANDLE file) {
  constexpr size_t kLongest = 1024;  // longer first lines are no digest line anyway
  std::string line;
  char buffer[256];
  DWORD read = 0;
  bool ended = false;
  while (!ended && line.size() <= kLongest) {
    if (!ReadFile(file, buffer, sizeof buffer, &read, nullptr))
      unreadable_signature(signature, "error " + std::to_string(GetLastError()));
    if (read == 0) break;
    for (DWORD i = 0; i < read && !ended; ++i) {
      if (buffer[i] == '\n')
        ended = true;
      else
        line += buffer[i];
    }
  }
  if (ended && !line.empty() && line.back() == '\r') line.pop_back();
  verify_digest_line(line, installer);
}

}  // namespace

void create_private_directory(const std::wstring& path, bool fresh) {
  if (!fresh) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
  }
  std::wstring descriptor = owner_only_descriptor();
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (descriptor.empty() ||
      !ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor.c_str(), SDDL_REVISION_1, &sd, nullptr))
    throw error(GetLastError(), "Create tmp directory security descriptor fail");
  SECURITY_ATTRIBUTES security{sizeof security, sd, FALSE};
  bool made = fresh ? tyk::files::create_directory_chain(tyk::files::get_parent_folder(path)) &&
                          CreateDirectoryW(path.c_str(), &security)
                    : tyk::files::create_directory_chain(path, &security);
  DWORD failure = GetLastError();
  LocalFree(sd);
  if (!made) throw error(failure, "Create directory fail");
}

std::wstring make_private_temp_folder() {
  std::wstring root = tyk::files::path_combine(tyk::files::get_temp_folder(), L"tykDownload");
  create_private_directory(root, false);
  std::wstring folder = tyk::files::path_combine(root, guid_text(tyk::crypto::random_guid()));
  create_private_directory(folder, true);
  return folder;
}

transfer_task download_with_shared_client(const std::wstring& url, const std::wstring& path) {
  static tyk::lifetime::lifetime_object<tyk::net::HttpClient> s_client;
  tyk::net::UrlBuilder target;
  tyk::net::CrackUrl(url, target);
  tyk::net::HttpClient* client = s_client.get([] { return tyk::net::CreateHttpClient(); });
  return tyk::net::download_to_file(*client, target, path);
}

transfer_task downloader::start_transfer(const std::wstring& url, const std::wstring& path) {
  return download_with_shared_client(url, path);
}

std::wstring downloader::download(const download_request& request) {
  if (request.url.empty()) throw error(ERROR_INVALID_DATA, "Missing url definition.");
  if (!request.file_name.empty() && !is_plain_file_name(request.file_name))
    throw error(ERROR_INVALID_PARAMETER, L"'%ls' is no file name.", request.file_name.c_str());
  std::wstring folder = make_private_temp_folder();
  std::wstring installer =
      tyk::files::path_combine(folder, request.file_name.empty() ? default_file_name() : request.file_name);
  try {
    download_file(request.url, installer, request.cancel_event);
    if (request.signature_url.empty()) {
      closed_file held(installer);
      verify_embedded_signature(installer);
    } else {
      std::wstring signature = installer + L".sig";
      download_file(request.signature_url, signature, request.cancel_event);
      closed_file held_installer(installer);
      std::unique_ptr<closed_file> held_signature;
      try {
        held_signature = std::make_unique<closed_file>(signature);
      } catch (const error& e) {
        unreadable_signature(signature, e.what());
      }
      verify_embedded_signature(signature);
      verify_signature_file(installer, signature, held_signature->handle());
    }
    return installer;
  } catch (...) {
    remove_download_folder(folder);
    throw;
  }
}

void downloader::download_file(const std::wstring& url, const std::wstring& path, HANDLE cancel_event) {
  auto state = std::make_shared<transfer_state>();
  state->completion = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!state->completion) throw error(GetLastError(), "create event fail");
  transfer_task transfer = start_transfer(url, path);
  tyk::tasklib::append_task(transfer, "tyk::framework::product_obtain::downloader::download_file: " + to_narrow(url),
                            [state](const transfer_task& done) {
                              {
                                std::lock_guard<std::mutex> hold(state->lock);
                                try {
                                  state->status = static_cast<int32_t>(done->get().status);
                                } catch (...) {
                                  state->failure = std::current_exception();
                                }
                              }
                              SetEvent(state->completion);
                            });
  HANDLE handles[2] = {state->completion, cancel_event};
  DWORD count = cancel_event ? 2 : 1;
  DWORD outcome = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
  if (outcome == WAIT_OBJECT_0) {
    std::lock_guard<std::mutex> hold(state->lock);
    if (state->failure) std::rethrow_exception(state->failure);
    if (state->status >= 200 && state->status <= 299) return;
    std::string text;
    string_format(text, "Download of %s failed with http status code %d", to_narrow(url).c_str(), state->status);
    throw error(kBadTransfer, text.c_str());
  }
  if (count == 2 && outcome == WAIT_OBJECT_0 + 1) {
    transfer->cancel();
    // The transfer ends at its next look at the cancellation; its file goes with the folder.
    WaitForSingleObject(state->completion, kReleasePatience);
    throw error(kCanceled, "Download was canceled");
  }
  // Neither event: nothing tells whether the file is whole.
  DWORD failure = GetLastError();
  transfer->cancel();
  throw error(failure ? failure : ERROR_GEN_FAILURE, "Waiting for the download failed");
}

}  // namespace tyk::framework::product_obtain
