// The collector hub: facts the campaign rules test but the validator does not compute
// (browsers, products, product parameters, the user's session), each gathered by the
// one collector whose name pattern matches the whole fact name (without regard to case)
// and cached by that collector until the next reset. A name nobody supplies reads null.
// No locks: the engine's validation mutex keeps calls from overlapping.
#pragma once
#include <json/value.h>

#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "collect_browsers.h"
#include "collect_product.h"
#include "opm_collect_base.h"

namespace tyk::opm {

// Derives each collector's factory, so a test replaces one collector by overriding its
// create.
class opm_collector : public opm_collector_intf,
                      public tyk::log::logging_base,
                      public collect_installed_app::factory,
                      public collect_install_browsers::factory,
                      public collect_ipm::factory,
                      public collect_cross_product_opm::factory,
                      public collect_default_browser::factory,
                      public collect_system_data::factory {
 public:
  struct factory {
    virtual ~factory() = default;
    // prefix: the product's short id in UTF-8 ("zentu_kq").
    virtual std::shared_ptr<opm_collector> create(const std::string& prefix, std::shared_ptr<tyk::log::ILogger> logger);
  };

  explicit opm_collector(std::shared_ptr<tyk::log::ILogger> logger);

  // Makes the six collectors (through the factories) with their patterns.
  void initialize(const std::string& prefix);

  Json::Value collect(const std::string& name, const Json::Value* context) override;
  void reset() override;

 private:
  struct entry {
    std::regex pattern;
    std::unique_ptr<opm_collector_intf> collector;
  };
  void add(const char* pattern, std::unique_ptr<opm_collector_intf> collector);

  std::vector<entry> collectors_;
};

}  // namespace tyk::opm
