// What the service and task optimisations must restore, kept durably under the product's
// registry key (HKLM <product key>\Optimizations\<kind>, one REG_SZ value per service or
// task) before they change the machine, so that a start after a crash, or the uninstall
// command, can put it back. Any thread; every write is one registry transaction, so a
// killed process leaves a record whole or not at all. Nothing throws.
#pragma once
#include <string>
#include <vector>

namespace batt::records {

inline constexpr wchar_t kServices[] = L"Services";
inline constexpr wchar_t kTasks[] = L"Tasks";

// False, with the last error set, when the record could not be stored.
bool Write(const wchar_t* kind, const std::wstring& name, const std::wstring& text);
// False when there is no such record (or the key cannot be read).
bool Read(const wchar_t* kind, const std::wstring& name, std::wstring& text);
void Remove(const wchar_t* kind, const std::wstring& name);
// The names of the records of a kind, in the order they were made.
std::vector<std::wstring> Names(const wchar_t* kind);

}  // namespace batt::records

// The uninstall command's clean-up of the service and task optimisations: every recorded
// service and task is restored as a start of the service would restore it.
void RestoreRecordedOptimizations();
