/*
 * Wraps COM's WMI interfaces in functions that turn every failing HRESULT into a thrown
 * _com_error, so callers chain calls without checking each result. ComRef holders carry interface
 * pointers between the calls. WmiConnect yields the services handle, which WmiQueryFirst,
 * WmiGetObject and WmiExecMethod use, and the objects they return feed the property readers and
 * writers. Variant owns a VARIANT, and the converters at the end reshape whatever a property read
 * returned. WmiExecMethod ties these together: it reads the instance's class and path, builds an
 * in-parameter object from WmiMethodParams, then invokes the method.
 */
#include "wmi_client.h"

namespace {

// FAILED is true only for negative codes, so success codes such as S_FALSE pass through without
// throwing.
void Check(HRESULT result) {
  if (FAILED(result)) _com_issue_error(result);
}

// The source of a copy or conversion, which Windows declares const and some SDK headers
// do not; neither call changes it.
VARIANTARG* Source(const VARIANTARG* source) { return const_cast<VARIANTARG*>(source); }

// An empty holder throws E_POINTER here instead of being dereferenced as null.
template <class T>
T* Present(const ComRef<T>& object) {
  if (!object) _com_issue_error(E_POINTER);
  return object.get();
}

// A BSTR freed with its holder.
class Bstr {
 public:
  // SysAllocString also yields null for a null text, so that case throws as well; a constructed
  // Bstr always holds a string.
  explicit Bstr(const wchar_t* text) : text_(SysAllocString(text)) {
    if (!text_) _com_issue_error(E_OUTOFMEMORY);
  }
  ~Bstr() { SysFreeString(text_); }
  // Copying is deleted because two holders would free the same string twice.
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator BSTR() const { return text_; }

 private:
  BSTR text_;
};

Variant Converted(const Variant& value, VARTYPE type) {
  // A matching type is returned as a copy with no conversion. Any conversion VariantChangeType
  // refuses, such as text that is not a number asked as VT_I4, throws through Check.
  if (value.type() == type) return value;
  Variant converted;
  Check(VariantChangeType(converted.get(), Source(value.get()), 0, type));
  return converted;
}

}  // namespace

Variant::Variant(const Variant& other) {
  // VariantCopy clears its destination first, so the VARIANT must be initialized before the copy.
  VariantInit(&value_);
  Check(VariantCopy(&value_, Source(&other.value_)));
}

Variant& Variant::operator=(const Variant& other) {
  // Self-assignment is skipped because VariantCopy clears the destination first and would erase
  // the source before reading it.
  if (this != &other) Check(VariantCopy(&value_, Source(&other.value_)));
  return *this;
}

Variant Variant::Int32(int32_t number) {
  Variant value;
  value.value_.vt = VT_I4;
  value.value_.lVal = number;
  return value;
}

// Assignment starts with Clear, which frees nothing here because both vectors start empty.
WmiMethodParams::WmiMethodParams(const WmiMethodParams& other) { *this = other; }

WmiMethodParams& WmiMethodParams::operator=(const WmiMethodParams& other) {
  if (this == &other) return *this;
  Clear();
  // Add allocates a fresh BSTR for each name, so the two objects never share a string.
  for (size_t index = 0; index < other.size(); ++index) Add(other.name(index), other.value(index));
  return *this;
}

WmiMethodParams::~WmiMethodParams() { Clear(); }

void WmiMethodParams::Add(const wchar_t* name, const Variant& value) {
  BSTR copy = SysAllocString(name);
  if (!copy) _com_issue_error(E_OUTOFMEMORY);
  try {
    // The value is pushed before the name, so a throwing copy frees the new BSTR and leaves names_
    // and values_ the same length.
    values_.push_back(value);
  } catch (...) {
    SysFreeString(copy);
    throw;
  }
  names_.push_back(copy);
}

void WmiMethodParams::Clear() {
  // Each name is freed explicitly; the values release themselves through Variant's destructor.
  for (BSTR name : names_) SysFreeString(name);
  names_.clear();
  values_.clear();
}

WmiServices WmiConnect(const wchar_t* nameSpace) {
  ComRef<IWbemLocator> locator;
  // Connects with the current user's identity (every credential argument is null). The proxy
  // blanket then sets call-level authentication with impersonation for later calls through the
  // returned services.
  Check(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                         reinterpret_cast<void**>(locator.put())));
  WmiServices services;
  // The Bstr temporary lives until the end of the full expression, so the string outlives the
  // call.
  Check(locator->ConnectServer(Bstr(nameSpace), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.put()));
  Check(CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                          RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE));
  return services;
}

WmiObject WmiQueryFirst(const WmiServices& services, const wchar_t* query) {
  ComRef<IEnumWbemClassObject> results;
  Check(Present(services)->ExecQuery(Bstr(L"WQL"), Bstr(query), WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY,
                                     nullptr, results.put()));
  WmiObject first;
  ULONG returned = 0;
  // WBEM_INFINITE makes Next wait as long as needed for the first row of the forward-only
  // enumerator.
  Check(Present(results)->Next(WBEM_INFINITE, 1, first.put(), &returned));
  // A query with no rows makes Next return S_FALSE with zero returned. Check lets S_FALSE pass, so
  // the holder is emptied explicitly.
  if (returned == 0) first.reset();
  return first;
}

WmiObject WmiGetObject(const WmiServices& services, const wchar_t* path) {
  WmiObject object;
  Check(Present(services)->GetObject(Bstr(path), 0, nullptr, object.put(), nullptr));
  return object;
}

Variant WmiGetProperty(const WmiObject& object, const wchar_t* name) {
  Variant value;
  HRESULT result = Present(object)->Get(name, 0, value.get(), nullptr, nullptr);
  // The cast makes the unsigned enumerator comparable with the signed HRESULT. Only a missing
  // property becomes an empty Variant; any other failure still throws.
  if (result == static_cast<HRESULT>(WBEM_E_NOT_FOUND)) return Variant();
  Check(result);
  return value;
}

void WmiPutProperty(const WmiObject& object, const wchar_t* name, const Variant& value) {
  // Put takes a non-const VARIANT*, so it is given a local copy instead of the caller's value.
  Variant copy(value);
  HRESULT result = Present(object)->Put(name, 0, copy.get(), 0);
  // Any result other than S_OK throws; a success code that is not S_OK becomes E_FAIL, so no
  // thrown error carries a success value.
  if (result != S_OK) _com_issue_error(FAILED(result) ? result : E_FAIL);
}

WmiObject WmiSpawnInstance(const WmiObject& classObject) {
  WmiObject instance;
  Check(Present(classObject)->SpawnInstance(0, instance.put()));
  return instance;
}

WmiObject WmiGetEmbeddedObject(const WmiObject& object, const wchar_t* name) {
  Variant value = WmiGetProperty(object, name);
  WmiObject embedded;
  IUnknown* unknown = nullptr;
  // An embedded object arrives as VT_UNKNOWN or VT_DISPATCH. Any other type, including the empty
  // Variant of a missing property, gives an empty holder.
  if (value.type() == VT_UNKNOWN) unknown = value.get()->punkVal;
  else if (value.type() == VT_DISPATCH) unknown = value.get()->pdispVal;
  if (!unknown) return embedded;
  // QueryInterface adds a reference that `embedded` owns, while `value` releases its own reference
  // when it goes out of scope.
  Check(unknown->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(embedded.put())));
  return embedded;
}

Variant WmiObjectToVariant(const WmiObject& object) {
  IUnknown* unknown = nullptr;
  // The reference QueryInterface adds passes to the returned Variant, and VariantClear releases
  // it.
  Check(Present(object)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)));
  Variant value;
  value.get()->vt = VT_UNKNOWN;
  value.get()->punkVal = unknown;
  return value;
}

Variant WmiGetBytesMax(const WmiObject& classObject) {
  ComRef<IWbemQualifierSet> qualifiers;
  Check(Present(classObject)->GetPropertyQualifierSet(L"Bytes", qualifiers.put()));
  Variant max;
  // GetPropertyQualifierSet can succeed without giving a set; the result is then an empty Variant.
  // A set without MAX throws on the Get below.
  if (!qualifiers) return max;
  Check(qualifiers->Get(L"MAX", 0, max.get(), nullptr));
  return max;
}

WmiObject WmiExecMethod(const WmiServices& services, const WmiObject& instance, const wchar_t* method,
                        const WmiMethodParams& params) {
  // The method signature lives on the class definition, so the instance's __CLASS is read first
  // and its class object fetched.
  const std::wstring className = VariantToString(WmiGetProperty(instance, L"__CLASS"));
  WmiObject classObject = WmiGetObject(services, className.c_str());
  WmiObject signature;
  Check(Present(classObject)->GetMethod(method, 0, signature.put(), nullptr));
  WmiObject in = WmiSpawnInstance(signature);
  for (size_t index = 0; index < params.size(); ++index) WmiPutProperty(in, params.name(index), params.value(index));
  // __RELPATH names the instance that ExecMethod runs the method on.
  const std::wstring path = VariantToString(WmiGetProperty(instance, L"__RELPATH"));
  WmiObject out;
  Check(Present(services)->ExecMethod(Bstr(path.c_str()), Bstr(method), 0, nullptr, in.get(), out.put(), nullptr));
  return out;
}

int32_t VariantToInt32(const Variant& value) { return Converted(value, VT_I4).get()->lVal; }

uint32_t VariantToUInt32(const Variant& value) { return Converted(value, VT_UI4).get()->ulVal; }

std::wstring VariantToString(const Variant& value) {
  Variant text = Converted(value, VT_BSTR);
  BSTR string = text.get()->bstrVal;
  // A VT_BSTR may hold a null BSTR, which gives an empty string. SysStringLen supplies the length,
  // so embedded nulls are kept.
  return string ? std::wstring(string, SysStringLen(string)) : std::wstring();
}
