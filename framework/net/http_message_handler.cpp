/*
 * Guards the transport's three shared members with the process-wide lock. Getters copy the shared
 * pointer under it. Setters swap under it, so the replaced object is destroyed when the setter's
 * parameter goes out of scope, after the lock is released. Also implements the common pinning
 * verdict and its exception.
 */
#include "net/http_message_handler.h"

#include "lifetime/shared_critical_section.h"
#include "utils/critical_section_lock.h"

namespace tyk::net {

namespace {

// Copies and exchanges of the members take the process's shared lock, never held while
// anything else runs.
template <class T>
std::shared_ptr<T> copy_under_lock(const std::shared_ptr<T>& member) {
  tyk::critical_section_lock hold(&tyk::lifetime::shared_critical_section());
  // The copy is taken while the lock is held, so its reference is counted before any setter can
  // drop the member.
  return member;
}

// The previous object goes with the argument, after the lock is dropped.
template <class T>
void swap_under_lock(std::shared_ptr<T>& member, std::shared_ptr<T>& replacement) {
  tyk::critical_section_lock hold(&tyk::lifetime::shared_critical_section());
  member.swap(replacement);
}

}  // namespace

bool AcceptsServerCertificate(const CertificatePinningCallback& callback, PCCERT_CONTEXT certificate) {
  try {
    // An empty callback rejects the server, and an exception from the callback becomes a rejection
    // instead of reaching the transport.
    return callback && callback(certificate);
  } catch (...) {
    return false;
  }
}

CertificatePinningFailed::CertificatePinningFailed(DWORD code)
    : error(__builtin_return_address(0), code ? code : 12045u, "Server certificate pinning failed.") {}

HttpMessageHandler::HttpMessageHandler()
    : proxy(std::make_shared<ProxySettings>()), settings(std::make_shared<HttpSettings>()) {}

void HttpMessageHandler::SetProxy(std::shared_ptr<ProxySettings> replacement) {
  if (!replacement) throw tyk::exceptions::error("Proxy of HttpMessageHandler cannot be null!");
  swap_under_lock(proxy, replacement);
}

void HttpMessageHandler::SetSettings(std::shared_ptr<HttpSettings> replacement) {
  if (!replacement) throw tyk::exceptions::error("Settings of HttpMessageHandler cannot be null!");
  swap_under_lock(settings, replacement);
}

void HttpMessageHandler::SetPinningCallback(std::shared_ptr<CertificatePinningCallback> replacement) {
  swap_under_lock(pinningCallback, replacement);
}

std::shared_ptr<ProxySettings> HttpMessageHandler::GetProxy() const { return copy_under_lock(proxy); }
std::shared_ptr<HttpSettings> HttpMessageHandler::GetSettings() const { return copy_under_lock(settings); }
std::shared_ptr<CertificatePinningCallback> HttpMessageHandler::GetPinningCallback() const {
  return copy_under_lock(pinningCallback);
}

}  // namespace tyk::net
