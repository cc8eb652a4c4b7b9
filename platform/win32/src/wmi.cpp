// WMI over the machine's repository (wmi_repository.h): the locator COM class, the
// services of a namespace, class and instance objects, qualifier sets and query
// enumerators.
#include <wbemidl.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <mutex>

#include "com_security.h"
#include "com_util.h"
#include "internal.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"
#include "wmi_repository.h"

namespace text = kq::text;
using namespace kq::win32;
using namespace kq::win32::wmi;
namespace wmi = kq::win32::wmi;

namespace {

// Asks one of the stand-in's objects for itself.
DEFINE_GUID(kObjectImpl, 0x6b1e0c53, 0x2f0a, 0x4b8e, 0x9a, 0x41, 0x7c, 0x35, 0xd2, 0x18, 0x90, 0x6e);

// Upper-casing normalises property names, so values_ and path keys are matched case-insensitively.
std::wstring upper(std::wstring_view s) { return text::upper(s); }

// Two leading underscores followed by at least one more character mark a system property; "__"
// alone is an ordinary name.
bool is_system_name(const std::wstring& n) { return n.size() > 2 && n[0] == L'_' && n[1] == L'_'; }

// Falls back to a fixed default name when the machine metadata has none.
std::wstring computer_name() { return text::from_utf8(kq::machine::meta("computer_name", "KQ-LAPTOP")); }

// "Class.Key=\"value\"" with WMI's escapes.
std::wstring quote(const std::wstring& s) {
  // Each backslash or double quote gets a backslash before it, so C:\a"b becomes "C:\\a\"b".
  std::wstring out = L"\"";
  for (wchar_t ch : s) {
    if (ch == L'\\' || ch == L'"') out += L'\\';
    out += ch;
  }
  return out + L"\"";
}

class WbemObject;

using Classes = std::vector<std::shared_ptr<ClassDef>>;

// Matching ignores case and the first match wins; nullptr means no class has the name.
std::shared_ptr<ClassDef> find_class(const Classes& all, const std::wstring& name) {
  for (const auto& c : all)
    if (text::iequals(c->name, name)) return c;
  return nullptr;
}

// Qualifiers of a class, a property or a method, as a read-only set.
class QualifierSet final : public IWbemQualifierSet {
 public:
  // Holds its own copy of the qualifiers, so later changes to the definition do not show in a set
  // already handed out.
  explicit QualifierSet(std::vector<Qualifier> q) : q_(std::move(q)) {}
  KQ_COM_REFCOUNT(QualifierSet)
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IWbemQualifierSet) return answer(static_cast<IWbemQualifierSet*>(this), ppv);
    return E_NOINTERFACE;
  }
  // Names match case-insensitively. val and flavor are optional outputs, and the flavor is always
  // local origin.
  HRESULT STDMETHODCALLTYPE Get(LPCWSTR name, LONG, VARIANT* val, LONG* flavor) override {
    if (!name) return WBEM_E_INVALID_PARAMETER;
    for (const auto& q : q_)
      if (text::iequals(q.name, name)) {
        if (val) {
          VariantInit(val);
          VariantCopy(val, &q.value.get());
        }
        if (flavor) *flavor = WBEM_FLAVOR_ORIGIN_LOCAL;
        return WBEM_S_NO_ERROR;
      }
    return WBEM_E_NOT_FOUND;
  }
  // The set is read-only: Put and Delete refuse every request.
  HRESULT STDMETHODCALLTYPE Put(LPCWSTR, VARIANT*, LONG) override { return WBEM_E_NOT_SUPPORTED; }
  HRESULT STDMETHODCALLTYPE Delete(LPCWSTR) override { return WBEM_E_NOT_SUPPORTED; }
  // Names come out in stored order as a zero-based BSTR vector.
  HRESULT STDMETHODCALLTYPE GetNames(LONG, SAFEARRAY** names) override {
    if (!names) return WBEM_E_INVALID_PARAMETER;
    *names = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(q_.size()));
    if (!*names) return WBEM_E_OUT_OF_MEMORY;
    for (size_t i = 0; i < q_.size(); ++i)
      static_cast<BSTR*>((*names)->pvData)[i] = SysAllocString(q_[i].name.c_str());
    return WBEM_S_NO_ERROR;
  }
  // The cursor starts at 0, so Next also works without a prior BeginEnumeration.
  HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG) override {
    next_ = 0;
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE Next(LONG, BSTR* name, VARIANT* val, LONG* flavor) override {
    // Past the last qualifier, every further call returns WBEM_S_NO_MORE_DATA without touching the
    // outputs.
    if (next_ >= q_.size()) return WBEM_S_NO_MORE_DATA;
    const auto& q = q_[next_++];
    if (name) *name = SysAllocString(q.name.c_str());
    if (val) {
      VariantInit(val);
      VariantCopy(val, &q.value.get());
    }
    if (flavor) *flavor = WBEM_FLAVOR_ORIGIN_LOCAL;
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE EndEnumeration() override { return WBEM_S_NO_ERROR; }

 private:
  std::vector<Qualifier> q_;
  size_t next_ = 0;
};

// A class definition (genus 1) or an instance (genus 2) of one, parameter objects
// included.
class WbemObject final : public IWbemClassObject, public wmi::Object {
 public:
  WbemObject(std::shared_ptr<ClassDef> cls, bool is_class, std::shared_ptr<const Classes> ns_classes)
      : cls_(std::move(cls)), is_class_(is_class), classes_(std::move(ns_classes)) {}
  KQ_COM_REFCOUNT(WbemObject)

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Answering kObjectImpl lets impl() recover the concrete object from any interface pointer.
    if (riid == IID_IUnknown || riid == IID_IWbemClassObject || riid == kObjectImpl)
      return answer(static_cast<IWbemClassObject*>(this), ppv);
    return E_NOINTERFACE;
  }

  // Object
  const ClassDef& definition() const override { return *cls_; }
  // An unset property returns an empty Var; the lookup is made under mu_.
  Var value(const std::wstring& name) const override {
    std::lock_guard lock(mu_);
    auto it = values_.find(upper(name));
    return it == values_.end() ? Var() : it->second;
  }
  // Routing through Put gives wmi::Object writes the same checks as COM callers. The shallow
  // VARIANT copy is enough because Put only reads it.
  HRESULT set(const std::wstring& name, const Var& v) override {
    VARIANT copy = v.get();
    return Put(name.c_str(), 0, &copy, 0);
  }
  // The new object is an instance with no values; an unknown class name gives nullptr.
  IWbemClassObject* spawn(const std::wstring& class_name) const override {
    auto c = find_class(*classes_, class_name);
    if (!c) return nullptr;
    auto* o = new WbemObject(c, false, classes_);
    return o;
  }

  // Writes values directly, without Put's type checks or the lock. instances_of uses it on objects
  // not yet handed out.
  void fill(const std::map<std::wstring, Var>& v) {
    for (const auto& [name, value] : v) values_[upper(name)] = value;
  }
  bool is_class() const { return is_class_; }
  std::shared_ptr<ClassDef> cls() const { return cls_; }

  // The instance's relative path; empty when its key has no value.
  std::wstring relpath() const {
    if (is_class_) return cls_->name;
    std::wstring keys;
    // For example, keys Name="x" and Id="7" give Cls.Name="x",Id="7". A key whose value is not a
    // string makes the whole path empty.
    for (const auto& p : cls_->properties) {
      if (!p.key) continue;
      Var v = value(p.name);
      if (v.get().vt != VT_BSTR) return {};
      keys += (keys.empty() ? L"" : L",") + p.name + L"=" + quote(v.get().bstrVal);
    }
    // Parameter objects have no path at all, while other classes without keys are singletons
    // written Class=@.
    if (keys.empty()) return cls_->name == L"__PARAMETERS" ? std::wstring() : cls_->name + L"=@";
    return cls_->name + L"." + keys;
  }

  // Class and instance alike return the class's own qualifiers.
  HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet** out) override {
    if (!out) return WBEM_E_INVALID_PARAMETER;
    *out = new QualifierSet(cls_->qualifiers);
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE Get(LPCWSTR name, LONG, VARIANT* val, CIMTYPE* type, LONG* flavor) override {
    if (!name) return WBEM_E_INVALID_PARAMETER;
    std::wstring n = name;
    // System names are served by system_property, whose type stays CIM_STRING unless it sets
    // another. Their flavor is always system origin.
    if (is_system_name(n)) {
      Var v;
      CIMTYPE t = CIM_STRING;
      if (!system_property(n, &v, &t)) return WBEM_E_NOT_FOUND;
      if (val) {
        VariantInit(val);
        VariantCopy(val, &v.get());
      }
      if (type) *type = t;
      if (flavor) *flavor = WBEM_FLAVOR_ORIGIN_SYSTEM;
      return WBEM_S_NO_ERROR;
    }
    const PropertyDef* p = cls_->property(n);
    if (!p) return WBEM_E_NOT_FOUND;
    if (val) {
      Var v = value(p->name);
      VariantInit(val);
      // An unset property reads as VT_NULL, not VT_EMPTY.
      if (v.get().vt == VT_EMPTY) val->vt = VT_NULL;
      else VariantCopy(val, &v.get());
    }
    if (type) *type = p->type;
    // Classes report local origin and instances report propagated origin for every declared
    // property.
    if (flavor) *flavor = is_class_ ? WBEM_FLAVOR_ORIGIN_LOCAL : WBEM_FLAVOR_ORIGIN_PROPAGATED;
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE Put(LPCWSTR name, LONG flags, VARIANT* val, CIMTYPE type) override {
    // Any nonzero flag is refused, and system properties cannot be written.
    if (!name || flags) return WBEM_E_INVALID_PARAMETER;
    std::wstring n = name;
    if (is_system_name(n)) return WBEM_E_SYSTEM_PROPERTY;
    const PropertyDef* p = cls_->property(n);
    if (!p) return WBEM_E_NOT_FOUND;
    // A type of 0 skips this check; any other type must equal the declared CIM type exactly.
    if (type && type != p->type) return WBEM_E_TYPE_MISMATCH;
    Var stored;
    // A null pointer, VT_EMPTY or VT_NULL stores an empty value, which later reads as VT_NULL.
    if (val && val->vt != VT_EMPTY && val->vt != VT_NULL) {
      VARTYPE want = vartype_of(p->type);
      // An embedded object must be an instance of this implementation. When the property names a
      // class, it must also be of that class. The stored value takes its own reference.
      if (want == VT_UNKNOWN) {
        if (val->vt != VT_UNKNOWN && val->vt != VT_DISPATCH) return WBEM_E_TYPE_MISMATCH;
        WbemObject* embedded = impl(val->punkVal);
        if (!embedded || embedded->is_class_) return WBEM_E_TYPE_MISMATCH;
        if (!p->object_class.empty() && !text::iequals(embedded->cls_->name, p->object_class))
          return WBEM_E_TYPE_MISMATCH;
        stored.get().vt = VT_UNKNOWN;
        stored.get().punkVal = static_cast<IWbemClassObject*>(embedded);
        embedded->AddRef();
      } else if (want & VT_ARRAY) {
        // An array must already have exactly the wanted array type and one dimension; no element
        // conversion is tried.
        if (val->vt != want || !val->parray || SafeArrayGetDim(val->parray) != 1) return WBEM_E_TYPE_MISMATCH;
        if (FAILED(VariantCopy(&stored.get(), val))) return WBEM_E_OUT_OF_MEMORY;
      } else if (FAILED(VariantChangeType(&stored.get(), val, 0, want))) {
        return WBEM_E_TYPE_MISMATCH;
      }
    }
    std::lock_guard lock(mu_);
    values_[upper(p->name)] = stored;
    return WBEM_S_NO_ERROR;
  }

  // Removing the value makes the property read as VT_NULL. The result is WBEM_S_RESET_TO_DEFAULT
  // even when nothing was set.
  HRESULT STDMETHODCALLTYPE Delete(LPCWSTR name) override {
    if (!name) return WBEM_E_INVALID_PARAMETER;
    const PropertyDef* p = cls_->property(name);
    if (!p) return WBEM_E_NOT_FOUND;
    std::lock_guard lock(mu_);
    values_.erase(upper(p->name));
    return WBEM_S_RESET_TO_DEFAULT;
  }

  HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR qualifier, LONG flags, VARIANT*, SAFEARRAY** names) override {
    if (!names) return WBEM_E_INVALID_PARAMETER;
    auto list = names_of(flags);
    // The filter looks only at each property's declared qualifiers. System names, and the CIMTYPE
    // and key qualifiers that GetPropertyQualifierSet adds, never match.
    if (qualifier) {
      std::vector<std::wstring> with;
      for (const auto& n : list)
        if (const PropertyDef* p = cls_->property(n))
          for (const auto& q : p->qualifiers)
            if (text::iequals(q.name, qualifier)) with.push_back(n);
      list = with;
    }
    *names = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(list.size()));
    if (!*names) return WBEM_E_OUT_OF_MEMORY;
    for (size_t i = 0; i < list.size(); ++i) static_cast<BSTR*>((*names)->pvData)[i] = SysAllocString(list[i].c_str());
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE BeginEnumeration(LONG flags) override {
    // The name list is fixed here, but each value is read by Get at the moment Next is called.
    enumeration_ = names_of(flags);
    next_ = 0;
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE Next(LONG, BSTR* name, VARIANT* val, CIMTYPE* type, LONG* flavor) override {
    if (next_ >= enumeration_.size()) return WBEM_S_NO_MORE_DATA;
    const std::wstring& n = enumeration_[next_++];
    if (name) *name = SysAllocString(n.c_str());
    // The name is allocated before Get runs, so it is set even when Get fails.
    return Get(n.c_str(), 0, val, type, flavor);
  }
  HRESULT STDMETHODCALLTYPE EndEnumeration() override {
    enumeration_.clear();
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR name, IWbemQualifierSet** out) override {
    if (!name || !out) return WBEM_E_INVALID_PARAMETER;
    *out = nullptr;
    if (is_system_name(name)) return WBEM_E_SYSTEM_PROPERTY;
    const PropertyDef* p = cls_->property(name);
    if (!p) return WBEM_E_NOT_FOUND;
    std::vector<Qualifier> q = p->qualifiers;
    // For example, an object property typed as class Foo gets CIMTYPE "object:Foo", and an array
    // of CIM_UINT32 gets "uint32[]".
    std::wstring cim = p->type == CIM_OBJECT && !p->object_class.empty() ? L"object:" + p->object_class : cim_name(p->type);
    q.push_back({L"CIMTYPE", Var::text(cim)});
    // The key qualifier comes from the definition's key flag and is added alongside any declared
    // qualifiers.
    if (p->key) q.push_back({L"key", Var::boolean(true)});
    *out = new QualifierSet(std::move(q));
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject** out) override {
    if (!out) return WBEM_E_INVALID_PARAMETER;
    // The copy shares the definition and the snapshot, and takes the current values under the
    // source's lock.
    auto* copy = new WbemObject(cls_, is_class_, classes_);
    std::lock_guard lock(mu_);
    copy->values_ = values_;
    *out = copy;
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE GetObjectText(LONG, BSTR* out) override {
    if (!out) return WBEM_E_INVALID_PARAMETER;
    // Output looks like instance of Cls { Name = "a"; Count = 3; }, one property per line. Unset
    // properties and values that will not convert to text are left out. Only properties whose
    // VARTYPE is VT_BSTR are quoted.
    std::wstring t = (is_class_ ? L"class " : L"instance of ") + cls_->name + L"\n{\n";
    for (const auto& p : cls_->properties) {
      Var v = value(p.name);
      VARIANT s;
      VariantInit(&s);
      if (v.get().vt != VT_EMPTY && SUCCEEDED(VariantChangeType(&s, &v.get(), 0, VT_BSTR)))
        t += L"\t" + p.name + L" = " + (vartype_of(p.type) == VT_BSTR ? quote(s.bstrVal) : std::wstring(s.bstrVal)) + L";\n";
      VariantClear(&s);
    }
    t += L"};\n";
    *out = SysAllocString(t.c_str());
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE SpawnDerivedClass(LONG, IWbemClassObject** out) override {
    if (out) *out = nullptr;
    return WBEM_E_NOT_SUPPORTED;
  }

  HRESULT STDMETHODCALLTYPE SpawnInstance(LONG flags, IWbemClassObject** out) override {
    if (!out || flags) return WBEM_E_INVALID_PARAMETER;
    *out = nullptr;
    // Only a class can spawn an instance; calling this on an instance fails.
    if (!is_class_) return WBEM_E_INVALID_OPERATION;
    auto* o = new WbemObject(cls_, false, classes_);
    std::lock_guard lock(mu_);
    o->values_ = values_;  // the class's defaults
    *out = o;
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE CompareTo(LONG, IWbemClassObject* other) override {
    WbemObject* o = impl(other);
    if (!o) return WBEM_E_INVALID_PARAMETER;
    // Definitions are compared by pointer, so two equal-looking definitions that are separate
    // objects count as different. After that, each property must match in VARIANT type and in text
    // form.
    if (o->cls_ != cls_ || o->is_class_ != is_class_) return WBEM_S_DIFFERENT;
    for (const auto& p : cls_->properties) {
      Var a = value(p.name), b = o->value(p.name);
      VARIANT sa, sb;
      VariantInit(&sa);
      VariantInit(&sb);
      // Two unset values are equal. A value that cannot convert to text compares unequal, even to
      // itself.
      bool same = a.get().vt == b.get().vt &&
                  (a.get().vt == VT_EMPTY ||
                   (SUCCEEDED(VariantChangeType(&sa, &a.get(), 0, VT_BSTR)) &&
                    SUCCEEDED(VariantChangeType(&sb, &b.get(), 0, VT_BSTR)) && std::wcscmp(sa.bstrVal, sb.bstrVal) == 0));
      VariantClear(&sa);
      VariantClear(&sb);
      if (!same) return WBEM_S_DIFFERENT;
    }
    return WBEM_S_SAME;
  }

  HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR name, BSTR* out) override {
    if (!name || !out) return WBEM_E_INVALID_PARAMETER;
    // With no inheritance, every property originates in the object's own class.
    if (!cls_->property(name)) return WBEM_E_NOT_FOUND;
    *out = SysAllocString(cls_->name.c_str());
    return WBEM_S_NO_ERROR;
  }

  // The machine's classes derive from no other.
  HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR) override { return WBEM_S_FALSE; }

  HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR name, LONG flags, IWbemClassObject** in, IWbemClassObject** out) override {
    if (!name || flags) return WBEM_E_INVALID_PARAMETER;
    if (in) *in = nullptr;
    if (out) *out = nullptr;
    // Methods are available only from a class object; instances fail.
    if (!is_class_) return WBEM_E_ILLEGAL_OPERATION;
    const MethodDef* m = cls_->method(name);
    if (!m) return WBEM_E_NOT_FOUND;
    // The signatures come back as class objects, so a caller spawns an instance from in before
    // filling it. A method without in or out parameters leaves that pointer null.
    if (in && m->in) *in = new WbemObject(m->in, true, classes_);
    if (out && m->out) *out = new WbemObject(m->out, true, classes_);
    return WBEM_S_NO_ERROR;
  }

  HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR, LONG, IWbemClassObject*, IWbemClassObject*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR) override { return WBEM_E_NOT_SUPPORTED; }
  HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(LONG) override {
    next_method_ = 0;
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE NextMethod(LONG, BSTR* name, IWbemClassObject** in, IWbemClassObject** out) override {
    // An instance enumerates no methods.
    if (!is_class_ || next_method_ >= cls_->methods.size()) return WBEM_S_NO_MORE_DATA;
    const MethodDef& m = cls_->methods[next_method_++];
    if (name) *name = SysAllocString(m.name.c_str());
    return GetMethod(m.name.c_str(), 0, in, out);
  }
  HRESULT STDMETHODCALLTYPE EndMethodEnumeration() override { return WBEM_S_NO_ERROR; }
  HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR name, IWbemQualifierSet** out) override {
    if (!name || !out) return WBEM_E_INVALID_PARAMETER;
    *out = nullptr;
    if (!cls_->method(name)) return WBEM_E_NOT_FOUND;
    *out = new QualifierSet({});
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR name, BSTR* out) override {
    if (!name || !out) return WBEM_E_INVALID_PARAMETER;
    if (!cls_->method(name)) return WBEM_E_NOT_FOUND;
    *out = SysAllocString(cls_->name.c_str());
    return WBEM_S_NO_ERROR;
  }

  static WbemObject* impl(IUnknown* u) {
    // Objects from any other implementation give nullptr because they do not answer kObjectImpl.
    if (!u) return nullptr;
    IWbemClassObject* o = nullptr;
    if (FAILED(u->QueryInterface(kObjectImpl, reinterpret_cast<void**>(&o))) || !o) return nullptr;
    o->Release();  // the caller holds its own reference to u
    return static_cast<WbemObject*>(o);
  }

 private:
  static std::wstring cim_name(CIMTYPE t) {
    std::wstring base;
    // For example, CIM_UINT32 | CIM_FLAG_ARRAY gives "uint32[]"; CIM_STRING and any type not
    // listed give "string".
    switch (t & ~CIM_FLAG_ARRAY) {
      case CIM_SINT8: base = L"sint8"; break;
      case CIM_UINT8: base = L"uint8"; break;
      case CIM_SINT16: base = L"sint16"; break;
      case CIM_UINT16: base = L"uint16"; break;
      case CIM_SINT32: base = L"sint32"; break;
      case CIM_UINT32: base = L"uint32"; break;
      case CIM_SINT64: base = L"sint64"; break;
      case CIM_UINT64: base = L"uint64"; break;
      case CIM_REAL32: base = L"real32"; break;
      case CIM_REAL64: base = L"real64"; break;
      case CIM_BOOLEAN: base = L"boolean"; break;
      case CIM_DATETIME: base = L"datetime"; break;
      case CIM_OBJECT: base = L"object"; break;
      default: base = L"string"; break;
    }
    return (t & CIM_FLAG_ARRAY) ? base + L"[]" : base;
  }

  std::vector<std::wstring> names_of(LONG flags) const {
    std::vector<std::wstring> out;
    // System names come first, then declared properties. When both flags are set, which equals
    // neither single flag, so both lists are returned.
    LONG which = flags & (WBEM_FLAG_SYSTEM_ONLY | WBEM_FLAG_NONSYSTEM_ONLY);
    if (which != WBEM_FLAG_NONSYSTEM_ONLY)
      for (const wchar_t* s : {L"__GENUS", L"__CLASS", L"__SUPERCLASS", L"__DYNASTY", L"__RELPATH",
                               L"__PROPERTY_COUNT", L"__DERIVATION", L"__SERVER", L"__NAMESPACE", L"__PATH"})
        out.push_back(s);
    if (which != WBEM_FLAG_SYSTEM_ONLY)
      for (const auto& p : cls_->properties) out.push_back(p.name);
    return out;
  }

  // For example, with relpath Cls.Name="x" in namespace root\cimv2, __PATH is
  // \\<computer>\root\cimv2:Cls.Name="x". __PATH is null when relpath is empty. For __PARAMETERS,
  // __PATH, __SERVER and __NAMESPACE are all null.
  bool system_property(const std::wstring& n, Var* v, CIMTYPE* t) const {
    std::wstring u = upper(n);
    std::wstring rel = relpath();
    bool parameters = cls_->name == L"__PARAMETERS";
    auto text_or_null = [&](const std::wstring& s) { *v = s.empty() ? Var::null() : Var::text(s); };
    if (u == L"__CLASS") text_or_null(cls_->name);
    else if (u == L"__GENUS") *v = Var::i4(is_class_ ? 1 : 2), *t = CIM_SINT32;
    else if (u == L"__SUPERCLASS") *v = Var::null();
    else if (u == L"__DYNASTY") text_or_null(cls_->name);
    else if (u == L"__RELPATH") text_or_null(rel);
    else if (u == L"__PROPERTY_COUNT") *v = Var::i4(static_cast<LONG>(cls_->properties.size())), *t = CIM_SINT32;
    else if (u == L"__DERIVATION") {
      Var empty;
      // __DERIVATION is an empty string array because no class has a parent.
      empty.get().vt = VT_ARRAY | VT_BSTR;
      empty.get().parray = SafeArrayCreateVector(VT_BSTR, 0, 0);
      *v = empty;
      *t = CIM_STRING | CIM_FLAG_ARRAY;
    } else if (u == L"__SERVER") text_or_null(parameters ? L"" : computer_name());
    else if (u == L"__NAMESPACE") text_or_null(parameters ? L"" : cls_->ns);
    else if (u == L"__PATH") text_or_null(rel.empty() || parameters ? L"" : L"\\\\" + computer_name() + L"\\" + cls_->ns + L":" + rel);
    else return false;
    return true;
  }

  // cls_ and classes_ are shared with every object made from the same snapshot. mu_ guards values_
  // only; the enumeration cursors are unguarded.
  std::shared_ptr<ClassDef> cls_;
  const bool is_class_;
  std::shared_ptr<const Classes> classes_;
  mutable std::mutex mu_;
  std::map<std::wstring, Var> values_;  // by upper-cased name
  std::vector<std::wstring> enumeration_;
  size_t next_ = 0;
  size_t next_method_ = 0;
};

// Holds every result up front. error_ carries a failure deferred by WBEM_FLAG_RETURN_IMMEDIATELY,
// and forward_only_ blocks Reset and Clone.
class EnumObjects final : public IEnumWbemClassObject {
 public:
  EnumObjects(std::vector<ComPtr<WbemObject>> items, HRESULT error, bool forward_only)
      : items_(std::move(items)), error_(error), forward_only_(forward_only) {}
  KQ_COM_REFCOUNT(EnumObjects)
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IEnumWbemClassObject) return answer(static_cast<IEnumWbemClassObject*>(this), ppv);
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    if (forward_only_) return WBEM_E_INVALID_OPERATION;
    next_ = 0;
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE Next(LONG timeout, ULONG count, IWbemClassObject** out, ULONG* returned) override {
    // The timeout is only validated: results are already present, so Next never waits.
    if (!out || !returned || (timeout < 0 && timeout != static_cast<LONG>(WBEM_INFINITE))) return WBEM_E_INVALID_PARAMETER;
    *returned = 0;
    // A deferred error is returned by every Next call, and nothing is delivered.
    if (FAILED(error_)) return error_;
    while (*returned < count && next_ < items_.size()) {
      out[*returned] = items_[next_++].get();
      out[(*returned)++]->AddRef();
    }
    // For example, with 3 items left and count 2, the call returns 2 objects and WBEM_S_NO_ERROR.
    // The next call returns 1 object and WBEM_S_FALSE, and later calls return 0 and WBEM_S_FALSE.
    // Each delivered object carries a reference that the caller releases.
    return *returned == count ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE NextAsync(ULONG, IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
  HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject** out) override {
    if (!out) return WBEM_E_INVALID_PARAMETER;
    *out = nullptr;
    if (forward_only_) return WBEM_E_INVALID_OPERATION;
    // The clone shares the same objects and starts at the source's position, but its cursor then
    // moves independently.
    auto* e = new EnumObjects(items_, error_, false);
    e->next_ = next_;
    *out = e;
    return WBEM_S_NO_ERROR;
  }
  HRESULT STDMETHODCALLTYPE Skip(LONG, ULONG count) override {
    if (FAILED(error_)) return error_;
    // For example, with 5 items and 3 consumed, Skip(4) moves to the end and returns WBEM_S_FALSE.
    size_t left = items_.size() - next_;
    next_ += std::min<size_t>(count, left);
    return count <= left ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
  }

 private:
  std::vector<ComPtr<WbemObject>> items_;
  HRESULT error_;
  bool forward_only_;
  size_t next_ = 0;
};

// "Class", "Class=@", "Class.Key=\"value\"" or "Class.Key=value", optionally after
// "\\server\namespace:".
struct ObjectPath {
  std::wstring cls;
  // Values are stored without their quotes or escape backslashes.
  std::map<std::wstring, std::wstring> keys;  // upper-cased names
  bool singleton = false;
};

bool parse_path(std::wstring p, ObjectPath* out) {
  // The prefix is dropped only when the first colon comes before any quote, so a colon inside a
  // quoted value such as Name="a:b" is kept.
  if (auto colon = p.find(L':'); colon != std::wstring::npos && p.find(L'"') > colon) p = p.substr(colon + 1);
  size_t i = 0;
  while (i < p.size() && (std::iswalnum(p[i]) || p[i] == L'_')) ++i;
  out->cls = p.substr(0, i);
  if (out->cls.empty()) return false;
  if (i == p.size()) return true;
  // Only an exact trailing =@ marks a singleton; the assignment yields true.
  if (p.compare(i, 2, L"=@") == 0 && i + 2 == p.size()) return out->singleton = true;
  if (p[i] != L'.') return false;
  ++i;
  while (i < p.size()) {
    size_t eq = p.find(L'=', i);
    // A missing = or an empty key name rejects the whole path.
    if (eq == std::wstring::npos || eq == i) return false;
    std::wstring name = p.substr(i, eq - i), value;
    i = eq + 1;
    if (i < p.size() && p[i] == L'"') {
      ++i;
      for (; i < p.size() && p[i] != L'"'; ++i) {
        // A backslash takes the next character literally, so "a\"b" yields a"b.
        if (p[i] == L'\\' && i + 1 < p.size()) ++i;
        value += p[i];
      }
      // An unterminated quoted value fails.
      if (i >= p.size()) return false;
      ++i;
    } else {
      // An unquoted value runs to the next comma or to the end, as in Id=7.
      size_t end = p.find(L',', i);
      value = p.substr(i, end == std::wstring::npos ? std::wstring::npos : end - i);
      i = end == std::wstring::npos ? p.size() : end;
    }
    out->keys[upper(name)] = value;
    // A trailing comma, as in Cls.Id=7, ends the loop and is accepted.
    if (i < p.size()) {
      if (p[i] != L',') return false;
      ++i;
    }
  }
  return true;
}

// One object exists per connected namespace. It caches the class snapshot per machine generation,
// and its IClientSecurity side only stores and reports the blanket.
class WbemServices final : public IWbemServices, public IClientSecurity {
 public:
  explicit WbemServices(std::wstring ns) : ns_(std::move(ns)) {}
  KQ_COM_REFCOUNT(WbemServices)

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IWbemServices) return answer(static_cast<IWbemServices*>(this), ppv);
    if (riid == IID_IClientSecurity) return answer(static_cast<IClientSecurity*>(this), ppv);
    return E_NOINTERFACE;
  }

  // IClientSecurity: the services are a proxy of the WMI service.
  HRESULT STDMETHODCALLTYPE QueryBlanket(IUnknown*, DWORD* authn, DWORD* authz, OLECHAR** principal, DWORD* level,
                                         DWORD* imp, void** info, DWORD* caps) override {
    // Reports whatever SetBlanket stored last, or the defaults given on the fields.
    if (authn) *authn = authn_;
    if (authz) *authz = authz_;
    if (principal) *principal = nullptr;
    if (level) *level = level_;
    if (imp) *imp = imp_;
    if (info) *info = nullptr;
    if (caps) *caps = caps_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetBlanket(IUnknown*, DWORD authn, DWORD authz, OLECHAR*, DWORD level, DWORD imp, void*,
                                       DWORD caps) override {
    // Only upper bounds are checked, and the stored values affect no other call here.
    if (level > RPC_C_AUTHN_LEVEL_PKT_PRIVACY || imp > RPC_C_IMP_LEVEL_DELEGATE) return E_INVALIDARG;
    authn_ = authn;
    authz_ = authz;
    level_ = level;
    imp_ = imp;
    caps_ = caps;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CopyProxy(IUnknown*, IUnknown** copy) override {
    if (!copy) return E_INVALIDARG;
    *copy = nullptr;
    return E_NOTIMPL;
  }

  HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices** out,
                                          IWbemCallResult** result) override {
    if (out) *out = nullptr;
    if (result) *result = nullptr;
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
  HRESULT STDMETHODCALLTYPE QueryObjectSink(LONG, IWbemObjectSink** out) override {
    if (out) *out = nullptr;
    return WBEM_E_NOT_SUPPORTED;
  }

  HRESULT STDMETHODCALLTYPE GetObject(const BSTR path, LONG, IWbemContext*, IWbemClassObject** out,
                                      IWbemCallResult** result) override {
    if (result) *result = nullptr;
    if (out) *out = nullptr;
    return guarded("IWbemServices::GetObject", [&]() -> HRESULT {
      ComPtr<WbemObject> o;
      // A null path becomes an empty one, which fails parsing with WBEM_E_INVALID_OBJECT_PATH.
      HRESULT hr = resolve(path ? path : L"", &o);
      if (FAILED(hr)) return hr;
      // The path is resolved even when out is null, so errors are still reported.
      if (out) *out = o.detach();
      return WBEM_S_NO_ERROR;
    });
  }
  HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override {
    return WBEM_E_ACCESS_DENIED;
  }
  HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override {
    return WBEM_E_ACCESS_DENIED;
  }
  HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR super, LONG flags, IWbemContext*,
                                            IEnumWbemClassObject** out) override {
    if (!out) return WBEM_E_INVALID_PARAMETER;
    *out = nullptr;
    // Only the whole namespace can be enumerated: a superclass filter is refused, and flags other
    // than forward-only are ignored.
    if (super && *super) return WBEM_E_NOT_SUPPORTED;
    return guarded("IWbemServices::CreateClassEnum", [&]() -> HRESULT {
      auto all = classes_now();
      std::vector<ComPtr<WbemObject>> items;
      // Every class object shares the one snapshot, so instances spawned from them use the same
      // definitions.
      for (const auto& c : *all) items.emplace_back(new WbemObject(c, true, all));
      *out = new EnumObjects(std::move(items), S_OK, flags & WBEM_FLAG_FORWARD_ONLY);
      return WBEM_S_NO_ERROR;
    });
  }
  HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR cls, LONG flags, IWbemContext*,
                                               IEnumWbemClassObject** out) override {
    if (!out || !cls) return WBEM_E_INVALID_PARAMETER;
    *out = nullptr;
    // Equivalent to SELECT * FROM cls, since an empty select list keeps every property.
    return guarded("IWbemServices::CreateInstanceEnum",
                   [&]() -> HRESULT { return enumerate(cls, {}, flags, out); });
  }
  HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }

  HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR language, const BSTR query, LONG flags, IWbemContext*,
                                      IEnumWbemClassObject** out) override {
    if (!out || !language || !query) return WBEM_E_INVALID_PARAMETER;
    *out = nullptr;
    if (!text::iequals(language, L"WQL")) return WBEM_E_INVALID_QUERY_TYPE;
    return guarded("IWbemServices::ExecQuery", [&]() -> HRESULT {
      std::wstring cls;
      std::vector<std::wstring> select;
      // Only the SELECT ... FROM form that parse_query accepts is understood; a WHERE clause fails
      // as an invalid query.
      if (!parse_query(query, &cls, &select)) return WBEM_E_INVALID_QUERY;
      return enumerate(cls, select, flags, out);
    });
  }
  HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*,
                                                  IEnumWbemClassObject** out) override {
    if (out) *out = nullptr;
    return WBEM_E_NOT_SUPPORTED;
  }
  HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*,
                                                       IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }

  HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR path, const BSTR method, LONG, IWbemContext*, IWbemClassObject* in,
                                       IWbemClassObject** out, IWbemCallResult** result) override {
    if (out) *out = nullptr;
    if (result) *result = nullptr;
    if (!path || !method) return WBEM_E_INVALID_PARAMETER;
    return guarded("IWbemServices::ExecMethod", [&]() -> HRESULT {
      ComPtr<WbemObject> target;
      HRESULT hr = resolve(path, &target);
      if (FAILED(hr)) return hr;
      // The method is looked up on the resolved class before checking whether the path named an
      // instance.
      const MethodDef* m = target->cls()->method(method);
      if (!m) return WBEM_E_INVALID_METHOD;
      if (target->is_class()) return WBEM_E_INVALID_METHOD_PARAMETERS;  // the methods here act on an instance
      WbemObject* params = WbemObject::impl(in);
      ComPtr<WbemObject> empty;
      if (m->in) {
        // The parameters must be an instance built on this method's own in-signature definition,
        // compared by pointer.
        if (!params || params->is_class() || params->cls() != m->in) return WBEM_E_INVALID_METHOD_PARAMETERS;
      } else if (!params) {
        // A method with no in-signature gets an empty parameter object when none is passed.
        // Parameters passed anyway are handed to the body unchecked.
        empty = ComPtr<WbemObject>(new WbemObject(std::make_shared<ClassDef>(), false, classes_));
        params = empty.get();
      }
      // An output object always exists so the body can write to it, but it reaches the caller only
      // when the method declares out parameters.
      ComPtr<WbemObject> result_params(new WbemObject(m->out ? m->out : std::make_shared<ClassDef>(), false, classes_));
      try {
        hr = m->body(target.get(), *params, *result_params.get());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "WMI provider %ls.%ls exception: %s\n", target->cls()->name.c_str(), m->name.c_str(),
                     e.what());
        // Provider exceptions are logged with the class and method name and mapped to
        // WBEM_E_PROVIDER_FAILURE, which differs from guarded's WBEM_E_FAILED.
        return WBEM_E_PROVIDER_FAILURE;
      }
      // A failing code from the body is passed through unchanged, and no output is returned.
      if (FAILED(hr)) return hr;
      if (out && m->out) *out = result_params.detach();
      return WBEM_S_NO_ERROR;
    });
  }
  HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*,
                                            IWbemObjectSink*) override {
    return WBEM_E_NOT_SUPPORTED;
  }

 private:
  // Any std::exception is logged and mapped to WBEM_E_FAILED; exceptions of other types propagate.
  template <class F>
  static HRESULT guarded(const char* function, F&& body) {
    try {
      return body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s exception: %s\n", function, e.what());
      return WBEM_E_FAILED;
    }
  }

  // The namespace's classes as the machine has them now; objects keep the snapshot they
  // were made from.
  std::shared_ptr<const Classes> classes_now() {
    std::lock_guard lock(mu_);
    // A new snapshot replaces the cached one after any generation change. Objects that still hold
    // the old snapshot keep it alive.
    if (!classes_ || generation_ != kq::machine::generation()) {
      classes_ = std::make_shared<const Classes>(classes(ns_));
      generation_ = kq::machine::generation();
    }
    return classes_;
  }

  std::vector<ComPtr<WbemObject>> instances_of(const std::shared_ptr<ClassDef>& c, std::shared_ptr<const Classes> all) {
    std::vector<ComPtr<WbemObject>> out;
    // A class without an instance provider has no instances. Otherwise the provider runs on every
    // call, so results reflect the machine at that moment.
    if (!c->instances) return out;
    for (const auto& values : c->instances()) {
      ComPtr<WbemObject> o(new WbemObject(c, false, all));
      o->fill(values);
      out.push_back(std::move(o));
    }
    return out;
  }

  HRESULT resolve(const std::wstring& path, ComPtr<WbemObject>* out) {
    ObjectPath p;
    if (!parse_path(path, &p)) return WBEM_E_INVALID_OBJECT_PATH;
    auto all = classes_now();
    auto c = find_class(*all, p.cls);
    if (!c) return WBEM_E_NOT_FOUND;
    // A bare class name resolves to the class object, while keys or =@ select an instance.
    if (p.keys.empty() && !p.singleton) {
      *out = ComPtr<WbemObject>(new WbemObject(c, true, all));
      return WBEM_S_NO_ERROR;
    }
    for (auto& o : instances_of(c, all)) {
      bool match = true;
      for (const auto& prop : c->properties) {
        if (!prop.key) continue;
        auto it = p.keys.find(upper(prop.name));
        Var v = o->value(prop.name);
        // Every key property must hold a string value equal, ignoring case, to the path's value,
        // so a key that is not a string never matches.
        if (it == p.keys.end() || v.get().vt != VT_BSTR || !text::iequals(v.get().bstrVal, it->second)) match = false;
      }
      // The key counts must also agree, so extra names fail: with only key Name,
      // Cls.Name="a",Other="b" is not found. Cls=@ returns the first instance when the class has
      // no key property, and never matches when it has one.
      if (match && (p.singleton || p.keys.size() == static_cast<size_t>(std::count_if(
                                        c->properties.begin(), c->properties.end(),
                                        [](const PropertyDef& d) { return d.key; })))) {
        *out = std::move(o);
        return WBEM_S_NO_ERROR;
      }
    }
    return WBEM_E_NOT_FOUND;
  }

  // "SELECT * FROM Class" or "SELECT a, b FROM Class".
  static bool parse_query(const std::wstring& q, std::wstring* cls, std::vector<std::wstring>* select) {
    std::vector<std::wstring> words;
    std::wstring cur;
    for (wchar_t ch : q) {
      // Whitespace and commas both split words. "SELECT Name, State FROM Svc" gives SELECT, Name,
      // State, FROM, Svc, so FROM sits at 3 and select holds Name and State.
      if (std::iswspace(ch) || ch == L',') {
        if (!cur.empty()) words.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += ch;
      }
    }
    if (!cur.empty()) words.push_back(cur);
    // At least SELECT, one name, FROM and a class are needed, so "SELECT FROM X" fails.
    if (words.size() < 4 || !text::iequals(words[0], L"SELECT")) return false;
    size_t from = 1;
    while (from < words.size() && !text::iequals(words[from], L"FROM")) ++from;
    // from == 1 means nothing was selected. A missing FROM, or anything other than exactly one
    // word after it, fails the second test.
    if (from == 1 || from + 2 != words.size()) return false;
    for (size_t i = 1; i < from; ++i) {
      if (words[i] == L"*") {
        // * must be the only selected word; it leaves select empty, which means all properties.
        if (from != 2) return false;
        select->clear();
        break;
      }
      select->push_back(words[i]);
    }
    *cls = words[from + 1];
    // The class word may hold only letters, digits or underscores, so a trailing semicolon fails.
    for (wchar_t ch : *cls)
      if (!std::iswalnum(ch) && ch != L'_') return false;
    return true;
  }

  HRESULT enumerate(const std::wstring& cls, const std::vector<std::wstring>& select, LONG flags,
                    IEnumWbemClassObject** out) {
    auto all = classes_now();
    auto c = find_class(*all, cls);
    bool forward = (flags & WBEM_FLAG_FORWARD_ONLY) != 0;
    HRESULT error = S_OK;
    std::vector<ComPtr<WbemObject>> items;
    if (!c) {
      error = WBEM_E_INVALID_CLASS;
    } else {
      // Each selected name must be a declared property. A single unknown name fails the query, and
      // no instances are fetched.
      for (const auto& name : select)
        if (!c->property(name)) error = WBEM_E_INVALID_QUERY;
      if (SUCCEEDED(error)) items = instances_of(c, all);
      // Properties not asked for come back null (keys always come).
      if (!select.empty())
        for (auto& o : items)
          for (const auto& p : c->properties) {
            bool asked = p.key;
            for (const auto& s : select) asked = asked || text::iequals(s, p.name);
            // Nulling goes through Put, so an unasked property reads as VT_NULL afterwards.
            if (!asked) o->set(p.name, Var());
          }
    }
    // Without WBEM_FLAG_RETURN_IMMEDIATELY the call waits for the result and reports
    // its failure itself.
    if (FAILED(error) && !(flags & WBEM_FLAG_RETURN_IMMEDIATELY)) return error;
    *out = new EnumObjects(std::move(items), error, forward);
    return WBEM_S_NO_ERROR;
  }

  const std::wstring ns_;
  // mu_ guards classes_ and generation_; the blanket fields below are not locked.
  std::mutex mu_;
  std::shared_ptr<const Classes> classes_;
  uint64_t generation_ = 0;
  DWORD authn_ = RPC_C_AUTHN_WINNT, authz_ = RPC_C_AUTHZ_NONE, level_ = RPC_C_AUTHN_LEVEL_CONNECT,
        imp_ = RPC_C_IMP_LEVEL_IDENTIFY, caps_ = EOAC_NONE;
};

class WbemLocator final : public IWbemLocator {
 public:
  KQ_COM_REFCOUNT(WbemLocator)
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IWbemLocator) return answer(static_cast<IWbemLocator*>(this), ppv);
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR resource, const BSTR user, const BSTR password, const BSTR,
                                          LONG, const BSTR, IWbemContext*, IWbemServices** out) override {
    if (!out) return WBEM_E_INVALID_PARAMETER;
    *out = nullptr;
    try {
      std::wstring ns = resource ? resource : L"";
      // For example, //./root/cimv2 becomes \\.\root\cimv2. The server "." is local, and the
      // namespace searched is root\cimv2.
      for (auto& ch : ns)
        if (ch == L'/') ch = L'\\';
      if (ns.rfind(L"\\\\", 0) == 0) {
        size_t end = ns.find(L'\\', 2);
        // A server part with nothing after it, such as \\host, is rejected.
        if (end == std::wstring::npos) return WBEM_E_INVALID_NAMESPACE;
        std::wstring server = ns.substr(2, end - 2);
        if (server != L"." && !text::iequals(server, L"localhost") && !text::iequals(server, computer_name()))
          return HRESULT_FROM_WIN32(1722);  // RPC_S_SERVER_UNAVAILABLE: no other machine is reachable
        ns = ns.substr(end + 1);
      }
      // Any non-empty user or password is refused, as for a local connection.
      if ((user && *user) || (password && *password)) return WBEM_E_LOCAL_CREDENTIALS;
      std::wstring found;
      for (const auto& n : namespaces())
        if (text::iequals(n, ns)) found = n;
      if (found.empty()) return WBEM_E_INVALID_NAMESPACE;
      // com_security_chosen is called only once a namespace has been found.
      com_security_chosen();
      *out = new WbemServices(found);
      return WBEM_S_NO_ERROR;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "IWbemLocator::ConnectServer exception: %s\n", e.what());
      return WBEM_E_FAILED;
    }
  }
};

IClassFactory* make_factory() { return new ClassFactory<WbemLocator>; }

// Runs during static initialisation and registers the locator's factory for CLSID_WbemLocator; the
// bool only gives the lambda a place to run.
const bool registered = [] {
  register_builtin_class(CLSID_WbemLocator, make_factory);
  return true;
}();

}  // namespace

namespace kq::win32::wmi {

// Returns nullptr for any pointer that is not a WbemObject.
wmi::Object* object_of(IUnknown* unknown) { return WbemObject::impl(unknown); }

}  // namespace kq::win32::wmi
