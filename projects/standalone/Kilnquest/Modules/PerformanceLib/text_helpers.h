// Small text helpers of the power management core: compact JSON for log lines, and the
// splitting of a record's target into its fields. The in-place replacement of every
// occurrence of a text is the framework's tyk::replace_all (utils/replace_all.h).
#pragma once
#include <string>
#include <vector>

#include "utils/replace_all.h"

namespace Json {
class Value;
}

// UTF-8 JSON text without line breaks or indentation.
std::string JsonToCompactString(const Json::Value& value);

// Fields of a text cut at every separator: a separator ends a field even when it is empty,
// a last field counts only when it is not empty ("a::b" gives a, "", b; "a:" gives a).
std::vector<std::wstring> SplitFields(const std::wstring& text, wchar_t separator);
