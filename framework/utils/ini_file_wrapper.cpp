/*
 * Wraps one IniFile document behind the IIniFileWrapper interface. Load and Save go to the
 * document itself. Each getter and setter resolves the dotted section path to a node and passes it
 * to IniFile's static helpers. Readers resolve with find_section, which creates nothing, while
 * setters use get_section, which builds every missing level. The constructor is private, so
 * instances come from Factory::Create.
 */
#include "utils/ini_file_wrapper.h"

namespace tyk::ini {

std::shared_ptr<IIniFileWrapper> CIniFileWrapper::Factory::Create() {
  // make_shared cannot reach the private constructor. Building the shared_ptr from CIniFileWrapper
  // itself gives it a deleter for the concrete type, which the protected, non-virtual interface
  // destructor requires.
  return std::shared_ptr<CIniFileWrapper>(new CIniFileWrapper);
}

bool CIniFileWrapper::Load(const std::wstring& path) { return document_.load(path); }

bool CIniFileWrapper::Save(const std::wstring& path, int encoding, SECURITY_ATTRIBUTES* security) {
  return document_.save(path, encoding, security);
}

std::vector<std::wstring> CIniFileWrapper::GetKeyNames(const std::wstring& section) {
  return IniFile::get_key_names(document_.find_section(section));
}

std::vector<std::wstring> CIniFileWrapper::GetRootKeyNames() { return IniFile::get_key_names(document_.root()); }

std::vector<std::wstring> CIniFileWrapper::GetSectionNames() {
  return IniFile::get_section_names(document_.root());
}

std::vector<std::wstring> CIniFileWrapper::GetSubSectionNames(const std::wstring& section) {
  return IniFile::get_section_names(document_.find_section(section));
}

std::wstring CIniFileWrapper::GetString(const std::wstring& section, const std::wstring& key,
                                        const std::wstring& default_value) {
  return IniFile::get_string(document_.find_section(section), key, default_value);
}

int64_t CIniFileWrapper::GetInt64(const std::wstring& section, const std::wstring& key, int64_t default_value) {
  return IniFile::get_int64(document_.find_section(section), key, default_value);
}

int CIniFileWrapper::GetInt(const std::wstring& section, const std::wstring& key, int default_value) {
  return IniFile::get_int(document_.find_section(section), key, default_value);
}

void CIniFileWrapper::SetString(const std::wstring& section, const std::wstring& key, const std::wstring& text) {
  IniFile::set_string(document_.get_section(section), key, text);
}

// Behaves exactly like SetString, so the text is stored the same way.
void CIniFileWrapper::SetText(const std::wstring& section, const std::wstring& key, const std::wstring& text) {
  SetString(section, key, text);
}

void CIniFileWrapper::SetInt64(const std::wstring& section, const std::wstring& key, int64_t value) {
  IniFile::set_int64(document_.get_section(section), key, value);
}

}  // namespace tyk::ini
