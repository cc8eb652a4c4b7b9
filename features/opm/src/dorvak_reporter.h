// The messaging reports' way to the telemetry client (tykreport.dll): a serialised
// OpmEvent or OpmValidation, filed under its report type and sent in the name of the
// product value given at creation. Holds no lock: any thread.
#pragma once
#include <windows.h>

#include <memory>
#include <vector>

#include "log/log.h"

namespace tyk::opm {

inline const std::vector<int> opm_event_report_type{84, 2, 1};
inline const std::vector<int> opm_validation_report_type{84, 1, 1};

class dorvak_reporter_intf {
 public:
  // A failure is logged ("Send report to dorvak failed.") and the report dropped; the
  // caller sees none.
  virtual void send_report(const std::vector<int>& event_type, const std::vector<unsigned char>& payload) = 0;
  // The same through the event's second payload operation.
  virtual void send_report_variant(const std::vector<int>& event_type, const std::vector<unsigned char>& payload) = 0;

 protected:
  // Owned through a shared pointer made with the concrete reporter.
  ~dorvak_reporter_intf() = default;
};

class dorvak_reporter final : public dorvak_reporter_intf, public tyk::log::logging_base {
 public:
  struct factory {
    virtual ~factory() = default;
    virtual std::shared_ptr<dorvak_reporter_intf> create(DWORD product, std::shared_ptr<tyk::log::ILogger> logger);
  };

  dorvak_reporter(DWORD product, std::shared_ptr<tyk::log::ILogger> logger);
  void send_report(const std::vector<int>& event_type, const std::vector<unsigned char>& payload) override;
  void send_report_variant(const std::vector<int>& event_type, const std::vector<unsigned char>& payload) override;

 private:
  void send(const std::vector<int>& event_type, const std::vector<unsigned char>& payload, bool second_payload);

  DWORD product_;
};

}  // namespace tyk::opm
