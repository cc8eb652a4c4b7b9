/*
 * Gives script values their members, methods and text form, and reaches the machine behind them:
 * services through the service control manager and radios through the machine database. member and
 * method dispatch on a value's kind; arrays are handled element by element, and the results are
 * folded back with collect, so one result comes back bare and none comes back null. Radio calls
 * return operation values whose inner already holds the finished result. In this file, only the
 * reflection path (GetMethods, then MakeGenericMethod, then Invoke) turns such an operation into a
 * task whose Result reads that inner value.
 */
#include "script_objects.h"

#include <windows.h>

#include <cstdio>

#include "kq/machine/machine.h"
#include "kq/machine/radios.h"
#include "script_text.h"

namespace radios = kq::machine::radios;

namespace kq::powershell {

namespace {

// Cuts off anything from the first '[' and any namespace: "Windows.Foundation.IAsyncOperation`1"
// gives "IAsyncOperation`1", and "A.B.C[X]" gives "C".
std::wstring short_name(const std::wstring& type) {
  std::wstring t = type.substr(0, type.find(L'['));
  auto dot = t.rfind(L'.');
  return dot == std::wstring::npos ? t : t.substr(dot + 1);
}

// The interop assembly's extension methods as reflection shows them.
Value extension_methods() {
  // generic becomes the method value's b, marking a generic method definition; params become its
  // items as text values, one per parameter type name.
  struct M {
    const wchar_t* name;
    bool generic;
    std::vector<const wchar_t*> params;
  };
  static const M list[] = {
      {L"AsTask", false, {L"Windows.Foundation.IAsyncAction"}},
      {L"AsTask", false, {L"Windows.Foundation.IAsyncAction", L"System.Threading.CancellationToken"}},
      {L"AsTask", true, {L"Windows.Foundation.IAsyncActionWithProgress`1"}},
      {L"AsTask", true, {L"Windows.Foundation.IAsyncOperation`1"}},
      {L"AsTask", true, {L"Windows.Foundation.IAsyncOperation`1", L"System.Threading.CancellationToken"}},
      {L"AsTask", true, {L"Windows.Foundation.IAsyncOperationWithProgress`2"}},
      {L"GetAwaiter", false, {L"Windows.Foundation.IAsyncAction"}},
      {L"GetAwaiter", true, {L"Windows.Foundation.IAsyncOperation`1"}},
      {L"AsAsyncAction", false, {L"System.Threading.Tasks.Task"}},
      {L"AsAsyncOperation", true, {L"System.Threading.Tasks.Task`1"}},
  };
  // Built afresh on each call, so a script may change the returned methods without touching the
  // table.
  Value a;
  a.kind = Value::array;
  for (const auto& m : list) {
    Value v;
    v.kind = Value::method;
    v.s = m.name;
    v.b = m.generic;
    for (const wchar_t* p : m.params) v.items.push_back(Value::text_of(p));
    a.items.push_back(std::move(v));
  }
  return a;
}

// MethodInfo.Invoke of an extension method: only AsTask of an operation does
// something here (the operation has completed; the task carries its result).
Value invoke(const Value& m, const std::vector<Value>& args) {
  // Refuses open generic methods: a definition (b set) or an unbound method whose first parameter
  // type is generic. GetMethods' AsTask(IAsyncOperation`1) fails here until MakeGenericMethod
  // clears b and sets inner.
  if (m.b || (!m.inner && m.items.size() && m.items[0].s.find(L'`') != std::wstring::npos))
    throw StatementError(L"Exception calling \"Invoke\": Late bound operations cannot be performed on types or methods "
                         L"for which ContainsGenericParameters is true.");
  // Invoke takes (target, arguments); an array second argument supplies the call's arguments and a
  // single value counts as one. Any other Invoke argument count leaves the call empty, so the
  // count check below fails for every listed method.
  std::vector<Value> call = args.size() == 2 ? elements(args[1]) : std::vector<Value>{};
  if (args.size() == 2 && args[1].kind == Value::array) call = args[1].items;
  if (call.size() != m.items.size()) throw StatementError(L"Exception calling \"Invoke\": Parameter count mismatch.");
  // Only the one-parameter AsTask over IAsyncOperation`1 is carried out; AsTask(IAsyncAction)
  // passes the count check and ends here with "the argument is no IAsyncAction."
  if (m.s != L"AsTask" || m.items[0].s != L"Windows.Foundation.IAsyncOperation`1")
    throw StatementError(L"Exception calling \"Invoke\": the argument is no " + short_name(m.items[0].s) + L".");
  if (call[0].kind != Value::operation)
    throw StatementError(L"Exception calling \"Invoke\": Object of type '" + to_text(call[0]) +
                         L"' cannot be converted to type 'Windows.Foundation.IAsyncOperation`1'.");
  // The task shares the operation's result pointer, so Result returns exactly what the operation
  // completed with.
  Value task;
  task.kind = Value::task;
  task.inner = call[0].inner;
  return task;
}

// Radio access belongs to the interactive user's desktop, not to session 0.
Value access_status() {
  // If the session cannot be read, session stays 0 and access is denied.
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  return Value::text_of(session != 0 ? L"Allowed" : L"DeniedBySystem");
}

}  // namespace

// found turns true only when the status query succeeds, so a missing service and an unopenable one
// both give found false and empty text.
std::wstring service_status(const std::wstring& name, bool* found) {
  *found = false;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return {};
  SC_HANDLE svc = OpenServiceW(scm, name.c_str(), SERVICE_QUERY_STATUS);
  std::wstring out;
  if (svc) {
    SERVICE_STATUS st{};
    if (QueryServiceStatus(svc, &st)) {
      *found = true;
      // Indexed by the SERVICE_* state constants: SERVICE_STOPPED (1) gives "Stopped" and
      // SERVICE_PAUSED (7) gives "Paused". Index 0 and values of 8 or more give empty text.
      static const wchar_t* names[] = {L"", L"Stopped", L"StartPending", L"StopPending", L"Running",
                                       L"ContinuePending", L"PausePending", L"Paused"};
      out = st.dwCurrentState < 8 ? names[st.dwCurrentState] : L"";
    }
    CloseServiceHandle(svc);
  }
  CloseServiceHandle(scm);
  return out;
}

// Opens the service with query rights plus start or stop rights. as_written is the command as the
// script wrote it and prefixes any error message.
void switch_service(const std::wstring& svc, bool start, const std::wstring& as_written) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE h = scm ? OpenServiceW(scm, svc.c_str(), SERVICE_QUERY_STATUS | (start ? SERVICE_START : SERVICE_STOP))
                    : nullptr;
  std::wstring failure;
  if (!h) {
    failure = L"Cannot open " + svc + L" service on computer '.'.";
  } else {
    SERVICE_STATUS st{};
    QueryServiceStatus(h, &st);
    DWORD want = start ? SERVICE_RUNNING : SERVICE_STOPPED;
    // A service already in the wanted state counts as success without a start or stop request;
    // ERROR_SERVICE_ALREADY_RUNNING is accepted as well.
    bool ok = st.dwCurrentState == want ||
              (start ? StartServiceW(h, 0, nullptr) : ControlService(h, SERVICE_CONTROL_STOP, &st));
    if (!ok && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
      failure = L"Service '" + svc + L"' cannot be " + (start ? L"started" : L"stopped") + L".";
    } else {
      // The cmdlet returns once the service has reached the state.
      for (int i = 0; i < 3000 && QueryServiceStatus(h, &st) && st.dwCurrentState != want; ++i) Sleep(10);
    }
    CloseServiceHandle(h);
  }
  if (scm) CloseServiceHandle(scm);
  // Thrown only after both handles are closed.
  if (!failure.empty()) throw StatementError(as_written + L" : " + failure);
}

std::wstring to_text(const Value& v) {
  switch (v.kind) {
    case Value::null: return L"";
    case Value::str:
    case Value::type:
    case Value::method: return v.s;
    case Value::service: return v.s;
    case Value::boolean: return v.b ? L"True" : L"False";
    case Value::number: {
      wchar_t buf[32];
      // %g keeps six significant digits: 3 gives "3", 0.5 gives "0.5", 1234567 gives
      // "1.23457e+06".
      std::swprintf(buf, 32, L"%g", v.n);
      return buf;
    }
    case Value::radio: return L"Windows.Devices.Radios.Radio";
    case Value::array: {
      std::wstring out;
      // A space goes in only once out is non-empty, so leading empty texts leave no space: an
      // array of null and "a" gives "a".
      for (const auto& i : v.items) out += (out.empty() ? L"" : L" ") + to_text(i);
      return out;
    }
    case Value::parameter: return v.s;
    case Value::operation: return L"System.__ComObject";
    case Value::task: return L"System.Threading.Tasks.Task";
  }
  return L"";
}

// Kinds not listed, such as services, radios, types and tasks, are always true.
bool truthy(const Value& v) {
  switch (v.kind) {
    case Value::null: return false;
    case Value::boolean: return v.b;
    case Value::number: return v.n != 0;
    case Value::str: return !v.s.empty();
    // Two or more elements are true whatever they hold; one element counts by its own truth. So
    // @(0) is false and @(0,0) is true.
    case Value::array: return v.items.size() > 1 || (v.items.size() == 1 && truthy(v.items[0]));
    default: return true;
  }
}

std::vector<Value> elements(const Value& v) {
  if (v.kind == Value::null) return {};
  if (v.kind == Value::array) return v.items;
  return {v};
}

// Inverse of elements except that a one-item result loses its array.
Value collect(std::vector<Value> items) {
  if (items.empty()) return Value{};
  if (items.size() == 1) return items[0];
  Value a;
  a.kind = Value::array;
  a.items = std::move(items);
  return a;
}

Value member(const Value& v, const std::wstring& name) {
  // Member names match case-insensitively.
  std::wstring n = lower(name);
  switch (v.kind) {
    case Value::array: {
      // Count and Length belong to the array itself; any other name is read from each element, and
      // null results are dropped. Two radios' State gives a two-item array, and one radio's gives
      // bare text.
      if (n == L"count" || n == L"length") return Value::number_of(static_cast<double>(v.items.size()));
      std::vector<Value> out;  // member enumeration
      for (const auto& e : v.items)
        if (Value m = member(e, name); m.kind != Value::null) out.push_back(m);
      return collect(std::move(out));
    }
    case Value::service: {
      bool found = false;
      // Status is queried from the service control manager on every read, not stored in the value.
      if (n == L"status") return Value::text_of(service_status(v.s, &found));
      if (n == L"name" || n == L"servicename") return Value::text_of(v.s);
      return Value{};
    }
    case Value::radio: {
      // The radio is looked up by id on every read; if it is gone, every member is null.
      auto r = radios::find(kq::machine::db(), v.radio_id);
      if (!r) return Value{};
      bool bt = r->kind == radios::kBluetooth;
      if (n == L"kind") return Value::text_of(bt ? L"Bluetooth" : L"WiFi");
      if (n == L"name") return Value::text_of(bt ? L"Bluetooth" : L"Wi-Fi");
      // A radio switched off in hardware reads Disabled whatever its software switch says.
      if (n == L"state") return Value::text_of(!r->hw_on ? L"Disabled" : r->sw_on ? L"On" : L"Off");
      return Value{};
    }
    case Value::method:
      if (n == L"name") return Value::text_of(v.s);
      if (n == L"isgenericmethod" || n == L"isgenericmethoddefinition") return Value::boolean_of(v.b);
      return Value{};
    case Value::parameter:
      if (n == L"parametertype") return Value::type_of(v.s);
      // Every parameter reports the same name.
      if (n == L"name") return Value::text_of(L"source");
      return Value{};
    case Value::type:
      if (n == L"name") return Value::text_of(short_name(v.s));
      if (n == L"fullname") return Value::text_of(v.s);
      return Value{};
    case Value::task:
      if (n == L"result") return *v.inner;
      if (n == L"iscompleted") return Value::boolean_of(true);
      return Value{};
    case Value::str:
      if (n == L"length") return Value::number_of(static_cast<double>(v.s.size()));
      return Value{};
    default: return Value{};
  }
}

Value method(const Value& v, const std::wstring& name, const std::vector<Value>& args) {
  std::wstring n = lower(name);
  // An empty array fails like a null value, but a non-empty one calls the method on each element,
  // and the first failure stops the rest.
  if (v.kind == Value::null) throw StatementError(L"You cannot call a method on a null-valued expression.");
  if (v.kind == Value::array) {
    if (v.items.empty()) throw StatementError(L"Method invocation failed because [System.Object[]] does not contain a method named '" + name + L"'.");
    std::vector<Value> out;  // method calls enumerate too
    for (const auto& e : v.items) out.push_back(method(e, name, args));
    return collect(std::move(out));
  }
  if (v.kind == Value::radio && n == L"setstateasync") {
    if (args.size() != 1)
      throw StatementError(L"Cannot find an overload for \"SetStateAsync\" and the argument count: \"" +
                           std::to_wstring(args.size()) + L"\".");
    std::wstring state = to_text(args[0]);
    // The state is compared as text and case-insensitively, so "on" and a RadioState value reading
    // On both work.
    if (!ieq(state, L"On") && !ieq(state, L"Off"))
      throw StatementError(L"Cannot convert argument \"value\", with value: \"" + state +
                           L"\", for \"SetStateAsync\" to type \"Windows.Devices.Radios.RadioState\".");
    Value status = access_status();
    // The switch changes only when access is Allowed; a denied call still returns an operation,
    // whose result is "DeniedBySystem".
    if (status.s == L"Allowed") radios::set_switch(v.radio_id, ieq(state, L"On"));
    return Value::operation_of(status);
  }
  if (v.kind == Value::type && n == L"getmethods") {
    if (!ieq(v.s, kExtensions)) throw StatementError(L"GetMethods is only known for [" + std::wstring(kExtensions) + L"] here.");
    return extension_methods();
  }
  if (v.kind == Value::method && n == L"getparameters") {
    Value a;
    a.kind = Value::array;
    for (const auto& p : v.items) {
      Value pv;
      pv.kind = Value::parameter;
      pv.s = p.s;
      a.items.push_back(std::move(pv));
    }
    return a;
  }
  // The bound copy keeps its name and parameter types, clears b and stores the type argument in
  // inner. That is what lets Invoke pass its open-generic check; which type is given is not
  // checked.
  if (v.kind == Value::method && n == L"makegenericmethod") {
    if (!v.b)
      throw StatementError(L"Exception calling \"MakeGenericMethod\": " + v.s +
                           L" is not a GenericMethodDefinition. MakeGenericMethod may only be called on a method for "
                           L"which MethodBase.IsGenericMethodDefinition is true.");
    if (args.size() != 1 || args[0].kind != Value::type)
      throw StatementError(L"Exception calling \"MakeGenericMethod\": the type argument is missing.");
    Value bound = v;
    bound.b = false;
    bound.inner = std::make_shared<Value>(args[0]);
    return bound;
  }
  if (v.kind == Value::method && n == L"invoke") return invoke(v, args);
  // Operations are complete when created, so Wait has nothing to wait for.
  if (v.kind == Value::task && n == L"wait") return Value::boolean_of(true);
  if (n == L"tostring") return Value::text_of(to_text(v));
  throw StatementError(L"Method invocation failed because [" + to_text(v) + L"] does not contain a method named '" +
                       name + L"'.");
}

Value static_method(const Value& type, const std::wstring& name, const std::vector<Value>& args) {
  if (type.kind != Value::type || !ieq(type.s, L"Windows.Devices.Radios.Radio"))
    throw StatementError(L"Method invocation failed because [" + to_text(type) + L"] does not contain a method named '" +
                         name + L"'.");
  // Both radio statics take no arguments, so any argument rules out every overload.
  if (!args.empty()) throw StatementError(L"Cannot find an overload for \"" + name + L"\".");
  if (ieq(name, L"RequestAccessAsync")) return Value::operation_of(access_status());
  if (ieq(name, L"GetRadiosAsync")) {
    Value list;
    list.kind = Value::array;
    bool found = false;
    // bthserv is read once per call. While it is not Running, Bluetooth radios are left out, and
    // radios whose device is not running are always left out.
    bool bthserv = service_status(L"bthserv", &found) == L"Running";
    for (const auto& r : radios::list(kq::machine::db())) {
      if (!r.device_running || (r.kind == radios::kBluetooth && !bthserv)) continue;
      Value rv;
      rv.kind = Value::radio;
      // Only the id is kept; Kind, Name and State are read from the database when a member is
      // asked for.
      rv.radio_id = r.id;
      list.items.push_back(rv);
    }
    return Value::operation_of(list);
  }
  throw StatementError(L"Method invocation failed because [Windows.Devices.Radios.Radio] does not contain a method "
                       L"named '" + name + L"'.");
}

}  // namespace kq::powershell
