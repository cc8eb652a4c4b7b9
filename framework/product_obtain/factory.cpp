/*
 * Each method returns a new default implementation, owned by the caller; a derived factory can
 * override either one to put its own in place.
 */
#include "product_obtain/downloader.h"
#include "product_obtain/runner.h"

namespace tyk::framework::product_obtain {

std::unique_ptr<downloader_intf> factory::create_downloader() { return std::make_unique<downloader>(); }

std::unique_ptr<runner_intf> factory::create_runner() { return std::make_unique<runner>(); }

}  // namespace tyk::framework::product_obtain
