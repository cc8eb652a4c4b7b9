/*
 * Sends a serialised payload to the telemetry client module as an event of the given type, in the
 * name of the product id given at creation. send_report and send_report_variant differ only in
 * whether send fills the payload with SetPayload or SetPayload2. send gets the module, builds and
 * checks the event, and hands it to the product's sender together with the caller's session id. A
 * failure anywhere in send ends in one log line and is not rethrown.
 */
#include "dorvak_reporter.h"

#include <processthreadsapi.h>

#include <exception>

#include "exceptions/exceptions.h"
#include "mi/version_check.h"
#include "standalone/event_manager_modules.h"

namespace tyk::opm {

std::shared_ptr<dorvak_reporter_intf> dorvak_reporter::factory::create(DWORD product,
                                                                       std::shared_ptr<tyk::log::ILogger> logger) {
  return std::make_shared<dorvak_reporter>(product, std::move(logger));
}

dorvak_reporter::dorvak_reporter(DWORD product, std::shared_ptr<tyk::log::ILogger> logger)
    : logging_base(std::move(logger), "dorvak_rep"), product_(product) {}

void dorvak_reporter::send_report(const std::vector<int>& event_type, const std::vector<unsigned char>& payload) {
  send(event_type, payload, false);
}

void dorvak_reporter::send_report_variant(const std::vector<int>& event_type,
                                          const std::vector<unsigned char>& payload) {
  send(event_type, payload, true);
}

void dorvak_reporter::send(const std::vector<int>& event_type, const std::vector<unsigned char>& payload,
                           bool second_payload) {
  try {
    tyk::dorvak_client::IDorvakClientModule* module = tyk::dorvak_client::detail::get_client_module();
    std::shared_ptr<tyk::dorvak_client::IDorvakEvent> event = module->CreateEvent();
    if (!event) throw tyk::exceptions::error("The telemetry client made no event.");
    tyk::mi::check_own_version(*event, tyk::dorvak_client::IDorvakEvent::version);
    // Both variants fill payload slot 1.
    if (second_payload)
      event->SetPayload2(1, payload);
    else
      event->SetPayload(1, payload);
    event->SetType(event_type);
    DWORD session = 0;
    // When the session cannot be determined, the event is sent with session 0.
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) session = 0;
    std::shared_ptr<tyk::dorvak_client::IDorvakClient> client = module->GetClient();
    if (!client) throw tyk::exceptions::error("The telemetry client module has no client.");
    std::shared_ptr<tyk::dorvak_client::IDorvakSender> sender = client->GetSender(product_);
    if (!sender) throw tyk::exceptions::error("The telemetry client has no sender.");
    sender->Send(event, session);
  } catch (const std::exception& e) {
    logger()->log(7, &tag(), "Send report to dorvak failed. %s", e.what());
  }
}

}  // namespace tyk::opm
