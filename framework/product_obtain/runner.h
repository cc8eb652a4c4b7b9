// Starting an installer through the shell and waiting for its end.
#pragma once
#include "product_obtain/product_obtain.h"

namespace tyk::framework::product_obtain {

// Owns the given process handle, which may be null, and closes it on destruction; copying is
// deleted so one handle is never closed twice.
class setup_process : public process_intf {
 public:
  setup_process(HANDLE process, uint32_t result_code) : process_(process), result_code_(result_code) {}
  ~setup_process() override;
  setup_process(const setup_process&) = delete;
  setup_process& operator=(const setup_process&) = delete;

  void wait(DWORD timeout_ms, HANDLE cancel_event) override;
  uint32_t result_code() override { return result_code_; }
  HANDLE process_handle() override { return process_; }

 private:
  HANDLE process_;
  // Set at construction from the start's outcome, then replaced by each wait that has a process; a
  // wait without a process leaves it unchanged.
  uint32_t result_code_;
};

class runner : public runner_intf {
 public:
  std::unique_ptr<process_intf> run(const std::wstring& file, const std::wstring& parameters, bool show) override;
};

}  // namespace tyk::framework::product_obtain
