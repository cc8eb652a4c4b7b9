// The WMI repository of the machine: namespaces, class definitions (properties with
// their CIM types and qualifiers, methods with their parameter classes) and the providers
// that list instances and carry out methods. wmi.cpp serves it through the COM
// interfaces; wmi_classes.cpp defines the classes the image's hardware brings.
#pragma once
#include <wbemcli.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kq::win32::wmi {

// A VARIANT that owns what it holds.
class Var {
 public:
  Var() { VariantInit(&v_); }
  explicit Var(const VARIANT& v) {
    VariantInit(&v_);
    VariantCopy(&v_, &v);
  }
  Var(const Var& o) : Var(o.v_) {}
  Var& operator=(const Var& o) {
    if (this != &o) VariantCopy(&v_, &o.v_);
    return *this;
  }
  ~Var() { VariantClear(&v_); }
  static Var i4(LONG value);
  static Var boolean(bool value);
  static Var text(const std::wstring& value);
  static Var bytes(const std::vector<uint8_t>& value);
  static Var null();
  const VARIANT& get() const { return v_; }
  VARIANT& get() { return v_; }

 private:
  VARIANT v_;
};

struct Qualifier {
  std::wstring name;
  Var value;
};

struct ClassDef;

struct PropertyDef {
  std::wstring name;
  CIMTYPE type = CIM_STRING;
  std::vector<Qualifier> qualifiers;
  bool key = false;
  std::wstring object_class;  // for CIM_OBJECT: the class of the embedded object
};

class Object;

// Carries out a method: instance is null for a static method; out is an instance of the
// method's out-parameter class to fill.
using MethodBody = std::function<HRESULT(const Object* instance, const Object& in, Object& out)>;

struct MethodDef {
  std::wstring name;
  std::shared_ptr<ClassDef> in;   // null: no in-parameters
  std::shared_ptr<ClassDef> out;  // null: no out-parameters
  MethodBody body;
};

struct ClassDef {
  std::wstring name;
  std::wstring ns;  // "ROOT\WMI"
  std::vector<Qualifier> qualifiers;
  std::vector<PropertyDef> properties;
  std::vector<MethodDef> methods;
  // The instances as property values; empty for classes without instances.
  std::function<std::vector<std::map<std::wstring, Var>>()> instances;

  const PropertyDef* property(const std::wstring& name) const;
  const MethodDef* method(const std::wstring& name) const;
};

// The VARIANT type a CIM type travels in.
VARTYPE vartype_of(CIMTYPE type);

// Property values of an instance or parameter object, read by the method bodies.
class Object {
 public:
  virtual ~Object() = default;
  virtual const ClassDef& definition() const = 0;
  // Empty (VT_EMPTY) when the property is null or missing.
  virtual Var value(const std::wstring& name) const = 0;
  virtual HRESULT set(const std::wstring& name, const Var& value) = 0;
  // A new instance of a class of the same namespace (an embedded object to hand back);
  // null when the class does not exist.
  virtual IWbemClassObject* spawn(const std::wstring& class_name) const = 0;
};

// The bytes of a VT_ARRAY | VT_UI1 value; false for anything else.
bool read_bytes(const VARIANT& v, std::vector<uint8_t>* out);
// The Object behind an interface of the stand-in (embedded objects passed in).
Object* object_of(IUnknown* unknown);

// Namespaces the machine has, upper-cased ("ROOT", "ROOT\WMI", "ROOT\CIMV2", ...).
std::vector<std::wstring> namespaces();
// The classes of a namespace on this machine now.
std::vector<std::shared_ptr<ClassDef>> classes(const std::wstring& ns);

}  // namespace kq::win32::wmi
