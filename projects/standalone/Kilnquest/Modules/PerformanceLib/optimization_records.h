// What the optimisations must restore, kept durably under the product's registry key
// (HKLM <product key>\Optimizations\<kind>, one REG_SZ value per service, task, closed
// program, ...) before they change the machine, so that a start after a crash, or the
// uninstall command, can put it back; and the record of the profile switch under way,
// which tells a start that a pass was cut short. Any thread; every write is one registry
// transaction, so a killed process leaves a record whole or not at all. Nothing throws.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace batt::records {

inline constexpr wchar_t kServices[] = L"Services";
inline constexpr wchar_t kTasks[] = L"Tasks";
// The console user's programs a saving profile closed, to be started again.
inline constexpr wchar_t kProcesses[] = L"Processes";
// "Off": the user's visual effects (a decimal mask) to switch on again.
inline constexpr wchar_t kVisualEffects[] = L"VisualEffects";
// "UserDefaultScheme": the braced GUID of the power scheme the product switched away from.
inline constexpr wchar_t kPowerPlan[] = L"PowerPlan";
// "bluetooth", "wifi": the state the user wants ("1" on, "0" off) of a radio the product
// holds off, until the radio is back as the user wants it.
inline constexpr wchar_t kRadios[] = L"Radios";

// False, with the last error set, when the record could not be stored.
bool Write(const wchar_t* kind, const std::wstring& name, const std::wstring& text);
// False when there is no such record (or the key cannot be read).
bool Read(const wchar_t* kind, const std::wstring& name, std::wstring& text);
void Remove(const wchar_t* kind, const std::wstring& name);
// The names of the records of a kind, in the order they were made.
std::vector<std::wstring> Names(const wchar_t* kind);

// The profile switch under way, from `from` to `to`: written before a pass changes
// anything, removed once the pass has ended and its profile is stored.
bool WritePass(int32_t from, int32_t to);
// False when no pass is under way.
bool ReadPass(int32_t& from, int32_t& to);
void RemovePass();

// A record's fields as "key:value:key:value..." text, keys in order, every '\' and ':'
// of a key or value escaped with a '\'; and back (an empty text gives no fields).
std::wstring FieldsText(const std::map<std::wstring, std::wstring>& fields);
std::map<std::wstring, std::wstring> ParseFields(const std::wstring& text);

}  // namespace batt::records
