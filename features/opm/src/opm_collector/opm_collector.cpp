/*
 * Routes each fact name to one of six collectors by a whole-name, case-insensitive regular
 * expression match. The patterns are tried in the order initialize added them, and the first
 * match's answer is returned. The factory builds the hub and calls initialize; before that every
 * name reads null. reset is forwarded to every collector.
 */
#include "opm_collector.h"

namespace tyk::opm {

std::shared_ptr<opm_collector> opm_collector::factory::create(const std::string& prefix,
                                                              std::shared_ptr<tyk::log::ILogger> logger) {
  auto made = std::make_shared<opm_collector>(std::move(logger));
  // Without this call collectors_ stays empty and every collect returns null.
  made->initialize(prefix);
  return made;
}

opm_collector::opm_collector(std::shared_ptr<tyk::log::ILogger> logger)
    : logging_base(std::move(logger), "opm_collect") {}

void opm_collector::add(const char* pattern, std::unique_ptr<opm_collector_intf> collector) {
  collectors_.push_back({std::regex(pattern, std::regex::ECMAScript | std::regex::icase), std::move(collector)});
}

void opm_collector::initialize(const std::string& prefix) {
  // Through the factory bases, so a derived class's create stands in.
  auto installed_app = static_cast<collect_installed_app::factory&>(*this).create(logger());
  auto install_browsers = static_cast<collect_install_browsers::factory&>(*this).create(logger());
  auto default_browser = static_cast<collect_default_browser::factory&>(*this).create(prefix, logger());
  auto ipm = static_cast<collect_ipm::factory&>(*this).create(logger());
  auto cross_product = static_cast<collect_cross_product_opm::factory&>(*this).create(prefix, logger());
  auto system_data = static_cast<collect_system_data::factory&>(*this).create(prefix, logger());
  // The order in which the patterns are tried; no name matches two of them.
  add(R"(browser\.default)", std::move(default_browser));
  // For example, "Product.Current.Version" matches here with case ignored, while "ipm.x" falls
  // through to the next pattern.
  add(R"(product\.(current|[a-z])+(\.[a-z0-9_\-]+)*)", std::move(cross_product));
  add(R"(ipm\.([a-z_]+))", std::move(ipm));
  add(R"(browser\.([a-z]+\.installed))", std::move(install_browsers));
  add(R"(app\.(zentu|pellam|orlend)+\.[a-z]+\.installed)", std::move(installed_app));
  add(R"((user_idle_timeout|active_window_process))", std::move(system_data));
}

Json::Value opm_collector::collect(const std::string& name, const Json::Value* context) {
  // regex_match needs the whole name to match, so "browser.default.x" does not reach the
  // default-browser collector and, matching nothing else, reads null.
  for (auto& entry : collectors_)
    if (std::regex_match(name, entry.pattern)) return entry.collector->collect(name, context);
  return Json::Value();
}

void opm_collector::reset() {
  for (auto& entry : collectors_) entry.collector->reset();
}

}  // namespace tyk::opm
