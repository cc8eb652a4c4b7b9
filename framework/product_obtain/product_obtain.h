// Obtaining a product: downloading its installer into a private folder and proving it
// genuine, starting it, and waiting for its exit code. Each service is an interface with
// one default implementation; the factory makes the defaults and a user may derive from
// it to put others in their place. Everything runs on the caller's thread except the
// HTTP transfer; waits can be cut short by the caller's event.
//
//   auto downloader = factory.create_downloader();
//   std::wstring installer = downloader->download({url, signature_url, L"", cancel});
//   auto process = factory.create_runner()->run(installer, L"/silent", false);
//   process->wait(INFINITE, cancel);
//   DWORD code = process->result_code();
#pragma once
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tyk::framework::product_obtain {

struct download_request {
  std::wstring url;            // the installer's address; required
  std::wstring signature_url;  // a detached signature; empty: the installer is signed itself
  std::wstring file_name;      // a plain file name; empty: tyk_setup_<seconds since 1970>.exe
  HANDLE cancel_event = nullptr;  // the caller's event that abandons the download; may be null
};

class downloader_intf {
 public:
  // The installer's path once it is proven genuine, in a folder of its own (the caller
  // removes it after the installation). Throws tyk::exceptions::error; the folder is
  // then gone.
  virtual std::wstring download(const download_request& request) = 0;
  virtual ~downloader_intf() = default;
};

class process_intf {
 public:
  // Waits for the installer (or the cancel event, when given) up to the time-out in ms
  // (INFINITE allowed) and records the outcome in the result code: its exit code, 995
  // when cancelled (the installer runs on), 258 on time-out, the Win32 error of a failed
  // wait. Nothing without a process. Never throws.
  virtual void wait(DWORD timeout_ms, HANDLE cancel_event) = 0;
  // 0 after a successful start, else the start's failure; after a wait, its outcome.
  virtual uint32_t result_code() = 0;
  // Null when no process was obtained.
  virtual HANDLE process_handle() = 0;
  // Closes the process handle.
  virtual ~process_intf() = default;
};

class runner_intf {
 public:
  // Starts the file through the shell with the parameters, shown or hidden. Never
  // throws: a failure is the Win32 error in the result code (1223 when the shell started
  // it without handing out its process).
  virtual std::unique_ptr<process_intf> run(const std::wstring& file, const std::wstring& parameters, bool show) = 0;
  virtual ~runner_intf() = default;
};

class factory {
 public:
  virtual ~factory() = default;
  virtual std::unique_ptr<downloader_intf> create_downloader();
  virtual std::unique_ptr<runner_intf> create_runner();
};

}  // namespace tyk::framework::product_obtain
