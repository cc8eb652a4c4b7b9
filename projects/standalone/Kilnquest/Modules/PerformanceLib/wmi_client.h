// A thin WMI client over COM: connect to a namespace, query, get objects, read and write
// properties, call methods. Every failure raises a _com_error with the failing HRESULT
// (E_POINTER for an absent object, E_OUTOFMEMORY for a string that cannot be made). The
// caller's thread must be in a COM apartment; objects live only within one operation.
#pragma once
#include <windows.h>

#include <comdef.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One reference to a COM interface, released with the holder.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  // Takes over the reference the caller holds.
  explicit ComRef(T* pointer) : pointer_(pointer) {}
  ComRef(const ComRef& other) : pointer_(other.pointer_) {
    if (pointer_) pointer_->AddRef();
  }
  ComRef(ComRef&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  ComRef& operator=(ComRef other) noexcept {
    std::swap(pointer_, other.pointer_);
    return *this;
  }
  ~ComRef() { reset(); }

  void reset() {
    if (pointer_) pointer_->Release();
    pointer_ = nullptr;
  }
  // For an out parameter: empties the holder first.
  T** put() {
    reset();
    return &pointer_;
  }
  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

 private:
  T* pointer_ = nullptr;
};

// A VARIANT cleared with its holder; copies are VariantCopy copies.
class Variant {
 public:
  Variant() { VariantInit(&value_); }
  Variant(const Variant& other);
  Variant& operator=(const Variant& other);
  ~Variant() { VariantClear(&value_); }
  // A 32-bit signed integer (VT_I4).
  static Variant Int32(int32_t number);

  VARIANT* get() { return &value_; }
  const VARIANT* get() const { return &value_; }
  VARTYPE type() const { return value_.vt; }

 private:
  VARIANT value_;
};

using WmiServices = ComRef<IWbemServices>;
using WmiObject = ComRef<IWbemClassObject>;

// The in-parameters of a method call: (name, value) pairs in order.
class WmiMethodParams {
 public:
  WmiMethodParams() = default;
  WmiMethodParams(const WmiMethodParams& other);
  WmiMethodParams& operator=(const WmiMethodParams& other);
  ~WmiMethodParams();
  void Add(const wchar_t* name, const Variant& value);
  size_t size() const { return names_.size(); }
  const wchar_t* name(size_t index) const { return names_[index]; }
  const Variant& value(size_t index) const { return values_[index]; }

 private:
  void Clear();
  std::vector<BSTR> names_;
  std::vector<Variant> values_;
};

WmiServices WmiConnect(const wchar_t* nameSpace);
// The first object a WQL query yields; empty when it yields none.
WmiObject WmiQueryFirst(const WmiServices& services, const wchar_t* query);
WmiObject WmiGetObject(const WmiServices& services, const wchar_t* path);
// Empty when the object has no such property.
Variant WmiGetProperty(const WmiObject& object, const wchar_t* name);
void WmiPutProperty(const WmiObject& object, const wchar_t* name, const Variant& value);
WmiObject WmiSpawnInstance(const WmiObject& classObject);
// The property's embedded object; empty when it holds no object.
WmiObject WmiGetEmbeddedObject(const WmiObject& object, const wchar_t* name);
Variant WmiObjectToVariant(const WmiObject& object);
// The "MAX" qualifier of the class's "Bytes"; empty when the class gives no qualifiers.
Variant WmiGetBytesMax(const WmiObject& classObject);
// Calls the instance's method with the parameters; its out-parameters.
WmiObject WmiExecMethod(const WmiServices& services, const WmiObject& instance, const wchar_t* method,
                        const WmiMethodParams& params);

// Conversions of a value as it is read: unchanged when it has the type already.
int32_t VariantToInt32(const Variant& value);
uint32_t VariantToUInt32(const Variant& value);
std::wstring VariantToString(const Variant& value);
