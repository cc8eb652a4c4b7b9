/*
 * Answers the framework's product questions with fixed constants, and starts the
 * remote-configuration client with the list of parameter names the product reports.
 */
#include "kq_params_provider.h"

#include <string>
#include <vector>

#include "standalone/kelvaran_client_plugin.h"

namespace batt {

namespace {
// Shared by the product code and the messaging product code, so both report 154.
constexpr uint32_t kProductCode = 154;
}

uint32_t KQParamsProvider::GetProductCode() { return kProductCode; }
// The messaging engine knows the product by its own code.
uint32_t KQParamsProvider::GetMessagingProductCode() { return kProductCode; }
uint32_t KQParamsProvider::GetProductSubcode() { return 1; }
const wchar_t* KQParamsProvider::GetProductId() { return L"zentu-kq"; }
const wchar_t* KQParamsProvider::GetRegistryKey() { return L"Software\\Zentu Software\\Kilnquest"; }
const wchar_t* KQParamsProvider::GetSetupVersionPath() { return L"registry://LocalMachine/Kilnquest/SetupVersion"; }
const wchar_t* KQParamsProvider::GetVersionPath() { return L"registry://LocalMachine/Kilnquest/Version"; }
const wchar_t* KQParamsProvider::GetUiExecutableName() { return L"KilnquestUI.exe"; }
const char* KQParamsProvider::GetShortProductId() { return "zentu_kq"; }

void StartKelvaranClient() {
  // The list is moved into the client; the client receives these names in this order and spelling.
  std::vector<std::string> names{"p_pro", "p_vep", "p_ves", "p_vbd", "p_vty", "p_acp",
                                 "p_lng", "p_lid", "p_osv", "p_hid", "p_midex", "p_bld",
                                 "p_age", "p_ads", "p_devrsrch", "p_thrdprt", "p_thrdanl"};
  tyk::standalone::StartKelvaranClient(std::move(names));
}

}  // namespace batt
