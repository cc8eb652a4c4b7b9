// The installed product as the maker's telemetry libraries see it: two product numbers,
// the program's version and build, the installation's cookie and GUID, the machine's
// hardware identifier and three serialised product-information records as named blocks
// ("dorvak::sarnovi_product", "dorvak::sarnovi_installation", "dorvak::sarnovi_kelvaran").
//
// The object is complete when its constructor returns and never changes: new identity
// data means a new object. Any thread may query it; every answer is a copy. The version,
// the build number and the hardware identifier are worked out once per process, by the
// first successful call.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tyk/event_manager/event_manager.h"

namespace tyk::standalone {

class ProductIdentity final
    : public tyk::sdk::implements<ProductIdentity, tyk::event_manager::IProductIdentity> {
 public:
  // Builds the three records from the settings service, the product parameters provider
  // and the remote-configuration client as they are now (absent plug-ins leave fields
  // out). An error while building reaches the caller.
  ProductIdentity(uint32_t product_code, uint32_t product_subcode);

  // False for 0xFFFFFFFF (written all the same).
  bool GetProductCode(uint32_t& code) override;
  bool GetProductSubcode(uint32_t& subcode) override;
  // "a.b.c.d" of the program file's version; false and empty for 0.0.0.0. A program file
  // whose version cannot be read throws tyk::exceptions::error (tried again next call).
  bool GetProductVersion(std::wstring& text) override;
  // The version's third part; false and 0xFFFFFFFF for 0.0.0.0. Throws as above.
  bool GetBuildNumber(uint32_t& build) override;
  bool GetReserved1(std::wstring&) override { return false; }
  // The settings service's; false and empty without it.
  bool GetCookie(std::wstring& cookie) override;
  // 64 upper-case hexadecimal digits; false and empty when the common library gives none.
  bool GetHardwareId(std::wstring& id) override;
  bool GetInstallationGuid(std::wstring& guid) override;
  bool GetReserved2(std::wstring&) override { return false; }
  bool GetReserved3(std::wstring&) override { return false; }
  // In ascending byte order.
  std::vector<std::string> GetBlockNames() override;
  // The exact name (with case); false and `bytes` untouched when there is no such block.
  bool GetBlock(const std::string& name, std::vector<uint8_t>& bytes) override;
  bool GetReserved4(std::wstring&) override { return false; }
  bool GetReserved5(std::wstring&) override { return false; }

 private:
  uint32_t product_code_;
  uint32_t product_subcode_;
  std::map<std::string, std::vector<uint8_t>> blocks_;
};

}  // namespace tyk::standalone
