#include "optimization_records.h"

#include <windows.h>

#include "ormela/product_env.h"
#include "service_optimization.h"
#include "task_optimization.h"
#include "utils/registry.h"

namespace batt::records {

namespace {

// Empty when the product's key cannot be worked out.
std::wstring RecordKey(const wchar_t* kind) {
  try {
    return tyk::product_env::get_product_registry_subkey() + L"\\Optimizations\\" + kind;
  } catch (...) {
    return {};
  }
}

}  // namespace

bool Write(const wchar_t* kind, const std::wstring& name, const std::wstring& text) {
  std::wstring key = RecordKey(kind);
  if (key.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  HKEY handle = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle,
                                   nullptr);
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExW(handle, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
  }
  SetLastError(static_cast<DWORD>(status));
  return status == ERROR_SUCCESS;
}

bool Read(const wchar_t* kind, const std::wstring& name, std::wstring& text) {
  std::wstring key = RecordKey(kind);
  return !key.empty() && tyk::registry::get_string(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), text);
}

void Remove(const wchar_t* kind, const std::wstring& name) {
  std::wstring key = RecordKey(kind);
  if (!key.empty()) RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str());
}

std::vector<std::wstring> Names(const wchar_t* kind) {
  std::vector<std::wstring> names;
  std::wstring key = RecordKey(kind);
  std::vector<tyk::registry::value_entry> values;
  if (!key.empty() && tyk::registry::enum_values(HKEY_LOCAL_MACHINE, key.c_str(), values))
    for (auto& value : values) names.push_back(std::move(value.name));
  return names;
}

}  // namespace batt::records

void RestoreRecordedOptimizations() {
  for (const auto& name : batt::records::Names(batt::records::kServices)) ServiceOptimization::RestoreRecordedState(name);
  for (const auto& name : batt::records::Names(batt::records::kTasks)) TaskOptimization::RestoreRecordedState(name);
}
