// Obtaining a product end to end on a machine: a transfer that serves the stand-in
// installer (signed with the machine's test key) into the download folder, the checks of
// its signature, the folder's fate, and the installer started and waited for.
#include <gtest/gtest.h>
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "exceptions/exceptions.h"
#include "kq/testing/machine_test.h"
#include "kq/testing/net/http_server.h"
#include "kq/testing/signing.h"
#include "product_obtain/downloader.h"
#include "product_obtain/runner.h"
#include "tasklib/cancellation.h"
#include "tasklib/tasks_module.h"
#include "utils/files.h"
#include "utils/string_conv.h"

namespace {

namespace po = tyk::framework::product_obtain;

// Milliseconds a test gives the started event or an installer's end before it stops waiting.
constexpr DWORD kPatience = 20000;

// What the server answers for an address.
struct Response {
  std::string body;
  int32_t status = 200;
  bool hangs = false;  // never answers; ends only when cancelled
  bool fails = false;  // the transfer fails (a connection error)
};

// A downloader whose transfers answer from a table, as an HTTP server would: the target
// file is created when the transfer starts and held open, shared for reading, until the
// transfer task is released.
class served_downloader : public po::downloader {
 public:
  std::map<std::wstring, Response> responses;
  // Manual-reset, set by every transfer task as it begins to run, so another thread can act only
  // once a transfer is under way; it stays set afterwards.
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~served_downloader() override { CloseHandle(started); }

 protected:
  // The file is created, truncating any old one, before the task exists, so a failure to create it
  // throws on the caller's thread. The handle lives in a shared_ptr captured by the task, so it
  // stays open until the task and every copy of it are released.
  po::transfer_task start_transfer(const std::wstring& url, const std::wstring& path) override {
    struct target {
      HANDLE file = INVALID_HANDLE_VALUE;
      ~target() {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
      }
    };
    auto file = std::make_shared<target>();
    file->file =
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file->file == INVALID_HANDLE_VALUE) throw tyk::exceptions::error(GetLastError(), "Cannot create the target");
    // at() throws std::out_of_range for an address missing from the table, and the target file has
    // already been created by then.
    Response response = responses.at(url);
    // Copied into a local so the lambda captures the handle value rather than the downloader.
    HANDLE started_event = started;
    auto task = tyk::tasklib::make_task("served " + to_narrow(url), [file, response,
                                                                     started_event]() -> tyk::net::HttpResponse {
      SetEvent(started_event);
      if (response.hangs) {
        // Polls every 10 ms for at most 6000 rounds, about 60 s, so a cancellation is seen within
        // about 10 ms; the canceled exception is thrown either way, also when the rounds run out.
        for (int i = 0; i < 6000 && !tyk::tasklib::this_task::is_cancellation_requested(); ++i) Sleep(10);
        throw tyk::tasklib::canceled_exception();
      }
      if (response.fails) throw tyk::exceptions::error(12029, "Cannot connect to the server");
      DWORD written = 0;
      // Only an answering response writes its body; hanging and failing responses leave the file
      // empty.
      WriteFile(file->file, response.body.data(), static_cast<DWORD>(response.body.size()), &written, nullptr);
      // Only the status is filled in; the content the downloader checks is what was written to the
      // target file.
      return {nullptr, static_cast<uint32_t>(response.status), {}, nullptr};
    });
    // The task runs on the default task processor, off the test's thread, like the real transfer.
    tyk::tasklib::get_default_task_processor()->submit(task->as_task_ifc(), false);
    return task;
  }
};

class ObtainTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    return kq::testing::json(R"({"libraries": [{"folder": "C:\\Windows\\System32",
        "names": ["tykloader", "tykjournal", "tyktaskrun", "tykthreadstats", "tykbasics"]}]})");
  }
  void SetUp() override {
    MachineTest::SetUp();
    // Read whole as bytes; a missing file gives an empty string, which the size check turns into a
    // failed set-up.
    std::ifstream in(bin_dir() + "/prenna_standin", std::ios::binary);
    installer_ = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ASSERT_GT(installer_.size(), 1000u);
    // The parent of every GUID folder; the tests compare paths and emptiness against it.
    downloads_ = tyk::files::path_combine(tyk::files::get_temp_folder(), L"tykDownload");
  }

  // The detached signature of `content`: its digest line, then the signature file's own
  // signature block.
  static std::string signature_file(const std::string& line) { return kq::testing::signed_content(line); }

  // What the download folder holds.
  std::vector<std::wstring> download_folders() const {
    // A download folder that does not exist yet counts as empty, so comparisons made before any
    // download still hold.
    if (GetFileAttributesW(downloads_.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
    return tyk::files::enum_directory(downloads_, L"*");
  }

  // Returns the DACL as SDDL text, or an empty string when it cannot be read or converted; both
  // the descriptor and the text are freed with LocalFree.
  static std::wstring dacl_of(const std::wstring& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                    nullptr, &sd),
              ERROR_SUCCESS);
    LPWSTR text = nullptr;
    std::wstring out;
    if (sd && ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &text, nullptr)) {
      out = text;
      LocalFree(text);
    }
    LocalFree(sd);
    return out;
  }

  // The download's error; fails the test when there is none.
  static tyk::exceptions::error failure_of(po::downloader_intf& d, const po::download_request& request) {
    try {
      std::wstring path = d.download(request);
      ADD_FAILURE() << "downloaded " << to_narrow(path);
    } catch (const tyk::exceptions::error& e) {
      return e;
    }
    // Reached only after ADD_FAILURE; code 0 with the text "none" matches no expected nonzero
    // code, so the caller's checks fail as well.
    return tyk::exceptions::error(0u, "none");
  }

  std::string installer_;
  std::wstring downloads_;
};

TEST_F(ObtainTest, ASignedInstallerLandsInAFreshPrivateFolderAndRunsWithItsExitCode) {
  served_downloader d;
  // The content carries its own signature, so no signature address is given and the installer is
  // checked on that signature alone.
  d.responses[L"http://127.0.0.1/kq/setup.exe"] = {kq::testing::signed_content(installer_)};
  std::wstring path = d.download({L"http://127.0.0.1/kq/setup.exe", L"", L"", nullptr});

  std::wstring folder = tyk::files::get_parent_folder(path);
  EXPECT_EQ(tyk::files::get_parent_folder(folder), downloads_);
  // The GUID folder's name is lower-case hexadecimal in groups of 8-4-4-4-12, without braces.
  EXPECT_TRUE(std::regex_match(to_narrow(tyk::files::get_file_name(folder)),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << to_narrow(folder);
  // The default name has ten digits of seconds since 1970 before the extension.
  EXPECT_TRUE(std::regex_match(to_narrow(tyk::files::get_file_name(path)), std::regex("tyk_setup_[0-9]{10}\\.exe")))
      << to_narrow(path);
  // The GUID folder and the tykDownload folder must show the same protected DACL, compared as SDDL
  // text.
  EXPECT_EQ(dacl_of(folder), L"D:PAI(A;OICI;GA;;;SY)");
  EXPECT_EQ(dacl_of(downloads_), L"D:PAI(A;OICI;GA;;;SY)");

  // Another download, another folder; a given name is kept.
  d.responses[L"http://127.0.0.1/kq/other"] = {kq::testing::signed_content("another signed file")};
  std::wstring other = d.download({L"http://127.0.0.1/kq/other", L"", L"KilnquestSetup.exe", nullptr});
  EXPECT_NE(tyk::files::get_parent_folder(other), folder);
  EXPECT_EQ(tyk::files::get_file_name(other), L"KilnquestSetup.exe");

  // The stand-in installer exits with the code its folder's control file names.
  std::ofstream(host(tyk::files::path_combine(folder, L"standin.ini"))) << "exit_code=1603\n";
  std::unique_ptr<po::process_intf> process = po::factory().create_runner()->run(path, L"/silent", false);
  ASSERT_NE(process->process_handle(), nullptr) << process->result_code();
  // Right after the start the code is 0; only the wait replaces it with the exit code.
  EXPECT_EQ(process->result_code(), 0u);
  process->wait(kPatience, nullptr);
  EXPECT_EQ(process->result_code(), 1603u);
  std::ifstream log(host(tyk::files::path_combine(folder, L"standin.log")));
  std::string first;
  std::getline(log, first);
  // The log's first line must show the quoted path of the started file followed by the parameters
  // the runner passed.
  EXPECT_TRUE(std::regex_match(first, std::regex("start [0-9]+ \".*tyk_setup_[0-9]+\\.exe\" /silent"))) << first;
}

TEST_F(ObtainTest, TheDefaultDownloaderFetchesOverHttp) {
  kq::testing::net::HttpServer server;
  // Served by a real local HTTP server, so this goes through the default start_transfer and the
  // shared client.
  const std::string served = kq::testing::signed_content(installer_);
  server.route("/kq/setup.exe", kq::testing::net::Reply::text(200, served));
  std::unique_ptr<po::downloader_intf> d = po::factory().create_downloader();
  const std::wstring path = d->download({to_wide(server.url("/kq/setup.exe")), L"", L"", nullptr});
  EXPECT_TRUE(file_content(path) == served);
  const std::wstring folder = tyk::files::get_parent_folder(path);
  EXPECT_EQ(tyk::files::get_parent_folder(folder), downloads_);
  std::ofstream(host(tyk::files::path_combine(folder, L"standin.ini"))) << "exit_code=7\n";
  std::unique_ptr<po::process_intf> process = po::factory().create_runner()->run(path, L"", false);
  process->wait(kPatience, nullptr);
  EXPECT_EQ(process->result_code(), 7u);

  // A missing file: 232, and no folder is left.
  const std::vector<std::wstring> before = download_folders();
  const std::string missing = server.url("/kq/none.exe");
  const tyk::exceptions::error e = failure_of(*d, {to_wide(missing), L"", L"", nullptr});
  EXPECT_EQ(e.code(), 232u);
  // A 404 comes back as error 232, with the address and the status in the text.
  EXPECT_EQ(std::string(e.what()), "Download of " + missing + " failed with http status code 404");
  EXPECT_EQ(download_folders(), before);
}

TEST_F(ObtainTest, ADetachedSignatureVouchesForTheInstallersDigest) {
  const std::wstring kUrl = L"http://127.0.0.1/kq/setup.exe", kSig = L"http://127.0.0.1/kq/setup.exe.sig";
  const std::string digest = kq::testing::sha256_hex(installer_);
  std::string upper = digest;
  // The upper-case copy of the digest checks that the comparison with the digest line ignores
  // case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string forged_sig = signature_file(digest + "\r\n");
  // Flips the lowest bit of the first digest character after signing, so the signature file's own
  // signature no longer matches it.
  forged_sig[0] ^= 1;  // the digest line changed after signing
  std::string other_digest = kq::testing::sha256_hex("something else");
  struct Case {
    const char* what;
    std::string signature;
    unsigned code;   // 0: genuine
    const char* text;  // the error's text with <installer> / <sig> for the paths
  } cases[] = {
      {"digest line with CRLF", signature_file(digest + "\r\n"), 0, ""},
      {"digest line in upper case, LF", signature_file(upper + "\n"), 0, ""},
      {"a digest line without its line feed runs into the signature block", signature_file(digest), 577,
       "Invalid digital signature size <installer>"},
      {"another file's digest", signature_file(other_digest + "\r\n"), 577, "Invalid external digital signature <installer>"},
      {"63 digits", signature_file(digest.substr(1) + "\r\n"), 577, "Invalid digital signature size <installer>"},
      {"65 digits", signature_file(digest + "0\r\n"), 577, "Invalid digital signature size <installer>"},
      {"empty line", signature_file("\r\n"), 577, "Invalid digital signature size <installer>"},
      {"no digits", signature_file(std::string(63, 'a') + "g\r\n"), 577,
       "Invalid external digital signature <installer>"},
      {"a signature file that is not signed", digest + "\r\n", 577, "Invalid digital signature of <sig>"},
      {"a forged signature file", forged_sig, 577, "Invalid digital signature of <sig>"},
      {"an empty signature file", "", 577, "Invalid digital signature of <sig>"},
  };
  // A fresh downloader for each case, so the response table and the started event never carry over
  // from one case to the next.
  for (const auto& c : cases) {
    served_downloader d;
    // The installer has no signature of its own, so only the detached signature file can vouch for
    // it.
    d.responses[kUrl] = {installer_};  // no signature of its own
    d.responses[kSig] = {c.signature};
    if (c.code == 0) {
      std::wstring path = d.download({kUrl, kSig, L"setup.exe", nullptr});
      EXPECT_EQ(tyk::files::get_file_name(path), L"setup.exe") << c.what;
      // The signature file stays beside the installer under the same name plus .sig, byte for byte
      // as it was served.
      std::ifstream sig(host(path + L".sig"), std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(sig), std::istreambuf_iterator<char>()), c.signature);
      // Removes the GUID folder so the next case starts with an empty download folder, which the
      // failing cases check.
      tyk::files::remove_directory_tree(tyk::files::get_parent_folder(path));
      continue;
    }
    tyk::exceptions::error e = failure_of(d, {kUrl, kSig, L"setup.exe", nullptr});
    EXPECT_EQ(e.code(), c.code) << c.what;
    // Paths hold the temporary folder and a GUID, so they are replaced by placeholders; the .sig
    // path goes first because the installer pattern would also match its beginning.
    std::string text = std::regex_replace(e.what(), std::regex("[A-Z]:\\\\[^ ]*setup\\.exe\\.sig"), "<sig>");
    text = std::regex_replace(text, std::regex("[A-Z]:\\\\[^ ]*setup\\.exe"), "<installer>");
    EXPECT_EQ(text, c.text) << c.what;
    // Even when only the signature file is bad, the folder with both files is removed.
    EXPECT_TRUE(download_folders().empty()) << c.what;
  }
}

TEST_F(ObtainTest, FailedDownloadsLeaveNoFolderBehind) {
  const std::wstring kUrl = L"http://127.0.0.1/kq/setup.exe";
  std::string tampered = kq::testing::signed_content(installer_);
  // Changes one bit of byte 100 after signing, so the signature no longer matches the content.
  tampered[100] ^= 0x40;
  struct Case {
    const char* what;
    Response response;
    unsigned code;
    std::string text;
  } cases[] = {
      {"not found", {kq::testing::signed_content(installer_), 404}, 232,
       "Download of http://127.0.0.1/kq/setup.exe failed with http status code 404"},
      {"status 199", {kq::testing::signed_content(installer_), 199}, 232,
       "Download of http://127.0.0.1/kq/setup.exe failed with http status code 199"},
      {"status 300", {kq::testing::signed_content(installer_), 300}, 232,
       "Download of http://127.0.0.1/kq/setup.exe failed with http status code 300"},
      {"a changed installer", {tampered}, 577, "Invalid digital signature of "},
      {"an unsigned installer", {installer_}, 577, "Invalid digital signature of "},
      {"signed by a key set the machine does not trust", {kq::testing::signed_content(installer_, 5)}, 577,
       "Invalid digital signature of "},
      {"the transfer fails", {"", 200, false, true}, 12029, "Cannot connect to the server"},
  };
  for (const auto& c : cases) {
    served_downloader d;
    d.responses[kUrl] = c.response;
    tyk::exceptions::error e = failure_of(d, {kUrl, L"", L"", nullptr});
    EXPECT_EQ(e.code(), c.code) << c.what;
    // Only the start of the text is compared, since the signature errors go on with the file's
    // path.
    EXPECT_EQ(std::string(e.what()).substr(0, c.text.size()), c.text) << c.what << ": " << e.what();
    EXPECT_TRUE(download_folders().empty()) << c.what;
  }
  // 204 is a success.
  served_downloader d;
  // 204 lies within 200-299, so it passes the status check, and the signed body passes the
  // signature check.
  d.responses[kUrl] = {kq::testing::signed_content(installer_), 204};
  EXPECT_NO_THROW(d.download({kUrl, L"", L"", nullptr}));
}

TEST_F(ObtainTest, CancellingATransferEndsItAndRemovesTheFolder) {
  served_downloader d;
  // A hanging transfer ends only when cancellation is requested.
  d.responses[L"http://127.0.0.1/slow"] = {"", 200, true};
  HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Sets the cancel event only once the transfer task is running, so the cancellation hits a
  // transfer under way rather than a request that has not yet started.
  std::thread canceller([&] {
    WaitForSingleObject(d.started, kPatience);
    SetEvent(cancel);
  });
  tyk::exceptions::error e = failure_of(d, {L"http://127.0.0.1/slow", L"", L"", cancel});
  canceller.join();
  EXPECT_EQ(e.code(), 995u);
  EXPECT_STREQ(e.what(), "Download was canceled");
  EXPECT_TRUE(download_folders().empty());
  // The caller's event is only waited on, never reset.
  EXPECT_EQ(WaitForSingleObject(cancel, 0), WAIT_OBJECT_0);
  CloseHandle(cancel);
}

TEST_F(ObtainTest, RequestsThatCannotBeServed) {
  served_downloader d;
  // An empty URL fails with 13 before any folder is made, as the next check shows.
  tyk::exceptions::error e = failure_of(d, {L"", L"", L"", nullptr});
  EXPECT_EQ(e.code(), 13u);
  EXPECT_STREQ(e.what(), "Missing url definition.");
  EXPECT_EQ(GetFileAttributesW(downloads_.c_str()), INVALID_FILE_ATTRIBUTES) << "no folder was made";

  // A parent reference, a drive-relative name, a forward-slash subfolder and the parent folder
  // itself: none is a plain name, so each fails with 87.
  for (const wchar_t* name : {L"..\\setup.exe", L"C:setup.exe", L"sub/setup.exe", L".."}) {
    e = failure_of(d, {L"http://127.0.0.1/x", L"", name, nullptr});
    EXPECT_EQ(e.code(), static_cast<unsigned>(ERROR_INVALID_PARAMETER)) << to_narrow(name);
  }

  // An address the default transfer cannot split fails before anything is written.
  std::unique_ptr<po::downloader_intf> plain = po::factory().create_downloader();
  // The default transfer cannot split an ftp address, throws 87, and the GUID folder made for it
  // is removed.
  e = failure_of(*plain, {L"ftp://127.0.0.1/kq/setup.exe", L"", L"", nullptr});
  EXPECT_EQ(e.code(), static_cast<unsigned>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(download_folders().empty());
}

TEST_F(ObtainTest, WaitingForTheInstallerReportsTimeOutCancelAndItsEnd) {
  served_downloader d;
  d.responses[L"http://127.0.0.1/kq/setup.exe"] = {kq::testing::signed_content(installer_)};
  std::wstring path = d.download({L"http://127.0.0.1/kq/setup.exe", L"", L"", nullptr});
  std::ofstream(host(tyk::files::path_combine(tyk::files::get_parent_folder(path), L"standin.ini")))
      << "exit_code=3010\nwait_ms=1500\n";
  std::unique_ptr<po::process_intf> process = po::factory().create_runner()->run(path, L"", true);
  ASSERT_NE(process->process_handle(), nullptr);
  // A zero time-out on a running process returns WAIT_TIMEOUT at once, which becomes 258.
  process->wait(0, nullptr);
  EXPECT_EQ(process->result_code(), 258u);
  // Created already signalled, so the wait ends at once through the cancel slot with 995 while the
  // installer keeps running.
  HANDLE cancel = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  process->wait(INFINITE, cancel);
  EXPECT_EQ(process->result_code(), 995u);
  CloseHandle(cancel);
  // The installer ran on.
  process->wait(kPatience, nullptr);
  EXPECT_EQ(process->result_code(), 3010u);

  // A file that is not there: no process, the Win32 error, and a wait that changes nothing.
  std::unique_ptr<po::process_intf> missing =
      po::factory().create_runner()->run(L"C:\\ProgramData\\missing.exe", L"", false);
  EXPECT_EQ(missing->process_handle(), nullptr);
  EXPECT_EQ(missing->result_code(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
  // With no process, wait returns at once and leaves the start's error in place.
  missing->wait(0, nullptr);
  EXPECT_EQ(missing->result_code(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
