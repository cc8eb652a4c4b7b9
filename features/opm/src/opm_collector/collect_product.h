// The product facts: messaging data of this product and of the maker's other products
// ("product.current.<name>", "product.<name>"), the product parameters ("ipm.<name>",
// also from an event context's "ipm_values"), the installed products of the maker's group
// ("app.<vendor>.<product>.installed") and the user's session ("user_idle_timeout",
// "active_window_process", asked of the user interface).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "opm_collect_base.h"
#include "product_installed/installed.h"

namespace tyk::opm {

struct product_word {
  uint32_t number;  // the probe's product index
  const char* word;
};

extern const std::vector<product_word> product_words;
extern const std::vector<product_word> vpn_product_words;

class collect_cross_product_opm final : public opm_collect_base {
 public:
  struct factory {
    virtual ~factory() = default;
    virtual std::unique_ptr<opm_collector_intf> create(const std::string& prefix,
                                                       std::shared_ptr<tyk::log::ILogger> logger);
  };
  collect_cross_product_opm(std::string prefix, std::shared_ptr<tyk::log::ILogger> logger);
  // "product.current.<rest>" reads "<prefix>.<rest>", "product.<rest>" reads "<rest>"
  // (both prefixes without regard to case).
  Json::Value collect(const std::string& name, const Json::Value* context) override;

 private:
  void collect_data(const std::string& name, const Json::Value* context) override;
  std::string prefix_;
};

class collect_ipm final : public opm_collect_base {
 public:
  struct factory {
    virtual ~factory() = default;
    virtual std::unique_ptr<opm_collector_intf> create(std::shared_ptr<tyk::log::ILogger> logger);
  };
  using opm_collect_base::opm_collect_base;

 private:
  void collect_data(const std::string& name, const Json::Value* context) override;
};

class collect_installed_app final : public opm_collect_base, public tyk::framework::product_installed::factory {
 public:
  struct factory {
    virtual ~factory() = default;
    virtual std::unique_ptr<opm_collector_intf> create(std::shared_ptr<tyk::log::ILogger> logger);
  };
  using opm_collect_base::opm_collect_base;

 private:
  void collect_data(const std::string& name, const Json::Value* context) override;
};

class collect_system_data final : public opm_collect_base {
 public:
  struct factory {
    virtual ~factory() = default;
    virtual std::unique_ptr<opm_collector_intf> create(const std::string& prefix,
                                                       std::shared_ptr<tyk::log::ILogger> logger);
  };
  collect_system_data(std::string prefix, std::shared_ptr<tyk::log::ILogger> logger);

 private:
  void collect_data(const std::string& name, const Json::Value* context) override;
  std::string prefix_;
};

}  // namespace tyk::opm
