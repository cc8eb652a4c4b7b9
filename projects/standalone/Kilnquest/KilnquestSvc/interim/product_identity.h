// The product as the telemetry libraries see it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tyk/event_manager/event_manager.h"
#include "tyk/version_check.h"

namespace tyk::standalone {

// Answers only the product code and subcode it was built with. Every other getter returns false
// and the block list is empty, so callers must treat each of those fields as unavailable.
class ProductIdentity final : public tyk::sdk::implements<ProductIdentity, tyk::event_manager::IProductIdentity> {
 public:
  // Stores both numbers unchanged, with no range check.
  ProductIdentity(uint32_t product_code, uint32_t product_subcode);

  bool GetProductCode(uint32_t& code) override;
  bool GetProductSubcode(uint32_t& subcode) override;
  // Each of these getters leaves its argument untouched and returns false.
  bool GetProductVersion(std::wstring&) override { return false; }
  bool GetBuildNumber(uint32_t&) override { return false; }
  bool GetReserved1(std::wstring&) override { return false; }
  bool GetCookie(std::wstring&) override { return false; }
  bool GetHardwareId(std::wstring&) override { return false; }
  bool GetInstallationGuid(std::wstring&) override { return false; }
  bool GetReserved2(std::wstring&) override { return false; }
  bool GetReserved3(std::wstring&) override { return false; }
  std::vector<std::string> GetBlockNames() override { return {}; }
  bool GetBlock(const std::string&, std::vector<uint8_t>&) override { return false; }
  bool GetReserved4(std::wstring&) override { return false; }
  bool GetReserved5(std::wstring&) override { return false; }

 private:
  uint32_t code_;
  uint32_t subcode_;
};

}  // namespace tyk::standalone
