// Whether another product of the maker's group is installed, by brand and product
// number, answered afresh from the registry and the brand suite's installer files at
// every call. No state: any thread, any instance.
#pragma once
#include <cstdint>
#include <memory>

namespace tyk::framework::product_installed {

// Check flags of is_product_installed (callers pass 255: every bit).
inline constexpr uint32_t check_component = 1;   // a component of the brand's suite
inline constexpr uint32_t check_standalone = 2;  // the product's own registry key

class installed_intf {
 public:
  // External products: 0 the driver updater, 1 the anti-tracking product (product 12).
  virtual bool is_external_product_installed(int32_t brand, int32_t external_product) = 0;
  // Brands 1 Zentu, 2 Pellam, 3 Orlend, 4 Quorrel; products by the maker's product table.
  virtual bool is_product_installed(int32_t brand, int32_t product, uint32_t flags) = 0;
  virtual ~installed_intf() = default;
};

// Both throw tyk::exceptions::error with code 50 (ERROR_NOT_SUPPORTED) for a brand and
// number they do not handle; a registry or ini read that fails counts as not installed.
class installed : public installed_intf {
 public:
  bool is_external_product_installed(int32_t brand, int32_t external_product) override;
  bool is_product_installed(int32_t brand, int32_t product, uint32_t flags) override;
};

// Classes that need a probe derive from the factory and call create.
class factory {
 public:
  virtual ~factory() = default;
  virtual std::unique_ptr<installed_intf> create();
};

}  // namespace tyk::framework::product_installed
