// The values a script handles and the objects it reaches: services through the service
// control manager, the machine's radios as the Windows Runtime radio API shows them, and
// the interop assembly's extension methods as reflection shows them. What a value does
// not have is a StatementError.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kq::powershell {

struct Value {
  enum Kind { null, str, boolean, number, type, service, radio, array, method, parameter, operation, task } kind = null;
  std::wstring s;      // text; type name; service name; method name; parameter type name
  bool b = false;      // boolean; method: a generic method definition
  double n = 0;
  int64_t radio_id = 0;
  std::vector<Value> items;      // array elements; method: parameter type names
  std::shared_ptr<Value> inner;  // operation or task: its result; method: its type argument

  static Value text_of(std::wstring v) {
    Value x;
    x.kind = str;
    x.s = std::move(v);
    return x;
  }
  static Value boolean_of(bool v) {
    Value x;
    x.kind = boolean;
    x.b = v;
    return x;
  }
  static Value number_of(double v) {
    Value x;
    x.kind = number;
    x.n = v;
    return x;
  }
  static Value type_of(std::wstring name) {
    Value x;
    x.kind = type;
    x.s = std::move(name);
    return x;
  }
  static Value operation_of(Value result) {
    Value x;
    x.kind = operation;
    x.inner = std::make_shared<Value>(std::move(result));
    return x;
  }
};

// A service's status ("Running", ...); *found false when there is no such service.
std::wstring service_status(const std::wstring& name, bool* found);
// Start-Service / Stop-Service: returns once the service has reached the state.
void switch_service(const std::wstring& svc, bool start, const std::wstring& as_written);

std::wstring to_text(const Value& v);
bool truthy(const Value& v);
// What a pipeline hands on: an array's elements one by one.
std::vector<Value> elements(const Value& v);
// Pipeline output collected into a value: nothing, one value, or an array.
Value collect(std::vector<Value> items);

// The Windows Runtime types a script can load, and the interop assembly's extensions.
inline constexpr const wchar_t* kRadioTypes[] = {L"Windows.Devices.Radios.Radio",
                                                 L"Windows.Devices.Radios.RadioAccessStatus",
                                                 L"Windows.Devices.Radios.RadioState",
                                                 L"Windows.Devices.Radios.RadioKind"};
inline constexpr wchar_t kExtensions[] = L"System.WindowsRuntimeSystemExtensions";

// v.Name, v.Method(args) and [Type]::Method(args).
Value member(const Value& v, const std::wstring& name);
Value method(const Value& v, const std::wstring& name, const std::vector<Value>& args);
Value static_method(const Value& type, const std::wstring& name, const std::vector<Value>& args);

}  // namespace kq::powershell
