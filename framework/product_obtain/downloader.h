// Downloading an installer into a private folder and proving it genuine.
//
// Layout: <temporary folder>\tykDownload\<fresh GUID>\<file name>, the detached
// signature beside it as <file name>.sig. The GUID folder is made anew for each download
// (an existing one is never used) with access for the process's own account only, and
// removed with everything in it when the download fails.
//
// Fails closed: a file counts as genuine only when the common library accepts its
// signature (or, with a detached signature, accepts the signature file and the file's
// SHA-256 digest equals the signature's first line); a digest that cannot be produced, a
// line that is not 64 hexadecimal digits, a failed wait or a file still being written is
// an error. The file is checked only once the transfer has let go of it, and while it is
// checked nobody can write it.
#pragma once
#include <string>

#include "net/http_request.h"
#include "product_obtain/product_obtain.h"
#include "tasklib/task.h"

namespace tyk::framework::product_obtain {

// A transfer under way: ends with the HTTP response (its status is what counts), whose
// body is in the target file, or with the transfer's failure. The task is submitted to a
// task processor; it holds the target file open (for writing, shared for reading) until
// the task object is released.
using transfer_task = tyk::tasklib::task<tyk::net::HttpResponse>;

// The transfer over the process-wide HTTP client (made on the first download, released
// at exit with order 200999). A URL that cannot be split throws tyk::exceptions::error 87
// before the file is created.
transfer_task download_with_shared_client(const std::wstring& url, const std::wstring& path);

class downloader : public downloader_intf {
 public:
  // Errors (tyk::exceptions::error): 13 "Missing url definition."; 87 for a file name
  // that is no plain name; the Win32 error of making the folders or the completion
  // event; 232 for an HTTP status outside 200-299 and for an unreadable signature file;
  // 995 "Download was canceled"; 577 for a file that is not genuine; the transfer's own
  // failures unchanged.
  std::wstring download(const download_request& request) override;

 protected:
  // Starts the transfer of `url` into `path`, creating the file anew.
  virtual transfer_task start_transfer(const std::wstring& url, const std::wstring& path);

 private:
  void download_file(const std::wstring& url, const std::wstring& path, HANDLE cancel_event);
};

// <temporary folder>\tykDownload (made when missing) and a fresh GUID folder in it, both
// with access for this process's account only; the GUID folder's path.
std::wstring make_private_temp_folder();
// Makes the folder (every missing level) with access for this process's account only.
// `fresh`: the folder itself must not exist yet (ERROR_ALREADY_EXISTS otherwise).
void create_private_directory(const std::wstring& path, bool fresh);

}  // namespace tyk::framework::product_obtain
