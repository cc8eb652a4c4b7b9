// WOW64 file-system redirection of the calling thread (System32 -> SysWOW64 in a 32-bit
// process on 64-bit Windows).
#pragma once
#include <windows.h>

namespace tyk::files {

class fs_redirection {
 public:
  fs_redirection() = default;
  virtual ~fs_redirection() = default;
  fs_redirection(const fs_redirection&) = delete;
  fs_redirection& operator=(const fs_redirection&) = delete;

 protected:
  using disable_fn = BOOL(WINAPI*)(PVOID*);
  using revert_fn = BOOL(WINAPI*)(PVOID);
  bool wow64_ = false;
  bool disabled_ = false;
  PVOID old_value_ = nullptr;
  disable_fn disable_ = nullptr;
  revert_fn revert_ = nullptr;
};

// Redirection off for the scope's life, on the thread that made it. Outside WOW64 it
// changes nothing.
class fs_redirection_auto : public fs_redirection {
 public:
  fs_redirection_auto();
  ~fs_redirection_auto() override;
};

}  // namespace tyk::files
