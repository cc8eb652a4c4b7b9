// Starting a file through the desktop shell of the logged-on user, so that it runs with
// that user's rights.
#pragma once
#include <windows.h>

#include <memory>
#include <string>

namespace tyk::systools {

class shell_exec_intf {
 public:
  virtual ~shell_exec_intf() = default;
  // The shell's HRESULT (S_OK when it started the file); failures are returned, not
  // thrown.
  virtual HRESULT execute(const std::wstring& file, const std::wstring& parameters, const std::wstring& folder,
                          const std::wstring& verb) = 0;
};

class shell_exec : public shell_exec_intf {
 public:
  HRESULT execute(const std::wstring& file, const std::wstring& parameters, const std::wstring& folder,
                  const std::wstring& verb) override;

  struct factory {
    virtual std::shared_ptr<shell_exec_intf> create();
  };
};

}  // namespace tyk::systools
