#include "optimization_records.h"

#include <windows.h>

#include <cwchar>

#include "ormela/product_env.h"
#include "text_helpers.h"
#include "utils/registry.h"

namespace batt::records {

namespace {

constexpr wchar_t kSwitch[] = L"Switch";
constexpr wchar_t kPass[] = L"Pass";

// Empty when the product's key cannot be worked out.
std::wstring RecordKey(const wchar_t* kind) {
  try {
    return tyk::product_env::get_product_registry_subkey() + L"\\Optimizations\\" + kind;
  } catch (...) {
    return {};
  }
}

std::wstring Escaped(std::wstring text) {
  tyk::replace_all(text, L"\\", L"\\\\");
  tyk::replace_all(text, L":", L"\\:");
  return text;
}

std::wstring Unescaped(std::wstring text) {
  tyk::replace_all(text, L"\\\\", L"\\");
  tyk::replace_all(text, L"\\:", L":");
  return text;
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

bool WritePass(int32_t from, int32_t to) {
  return Write(kSwitch, kPass, std::to_wstring(from) + L":" + std::to_wstring(to));
}

bool ReadPass(int32_t& from, int32_t& to) {
  std::wstring text;
  if (!Read(kSwitch, kPass, text)) return false;
  wchar_t* rest = nullptr;
  from = static_cast<int32_t>(std::wcstol(text.c_str(), &rest, 10));
  to = *rest == L':' ? static_cast<int32_t>(std::wcstol(rest + 1, nullptr, 10)) : 0;
  return true;
}

void RemovePass() { Remove(kSwitch, kPass); }

std::wstring FieldsText(const std::map<std::wstring, std::wstring>& fields) {
  std::wstring text;
  for (const auto& [key, value] : fields) {
    if (!text.empty()) text += L':';
    text += Escaped(key) + L':' + Escaped(value);
  }
  return text;
}

std::map<std::wstring, std::wstring> ParseFields(const std::wstring& text) {
  std::map<std::wstring, std::wstring> fields;
  if (text.empty()) return fields;
  // Pieces cut at every ':' that no '\' escapes; the last piece always counts.
  std::vector<std::wstring> pieces;
  std::wstring piece;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\\' && i + 1 < text.size()) {
      piece += text[i];
      piece += text[++i];
    } else if (text[i] == L':') {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += text[i];
    }
  }
  pieces.push_back(piece);
  for (size_t i = 0; i < pieces.size(); i += 2)
    fields[Unescaped(pieces[i])] = i + 1 < pieces.size() ? Unescaped(pieces[i + 1]) : std::wstring();
  return fields;
}

}  // namespace batt::records
