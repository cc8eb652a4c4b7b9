// The WMI classes of the machine's hardware: the keyboard-backlight interfaces that
// laptop makers' ACPI WMI drivers publish under ROOT\WMI (kq/machine/backlight.h).
#include <cstring>

#include "kq/machine/backlight.h"
#include "kq/machine/machine.h"
#include "kq/machine/text.h"
#include "wmi_repository.h"

namespace backlight = kq::machine::backlight;
namespace text = kq::text;

namespace kq::win32::wmi {

namespace {

// Namespace of every class declared here; classes() compares against it case-insensitively and
// returns nothing for any other namespace.
constexpr wchar_t kWmi[] = L"ROOT\\WMI";
// Device id that DSTS and DEVS act on; with any other id, DSTS reports status 0 and DEVS reports
// result 0.
constexpr uint32_t kKeyboardBacklightId = 0x00050021;
// Flag ORed into the DSTS status together with the current level whenever the atk backend is
// active.
constexpr uint32_t kAtkPresent = 0x00010000;

// BFn buffer layout.
constexpr size_t kBfnStatus = 20, kBfnWord = 24, kBfnCarried = 26, kBfnLevel = 30, kBfnLast = 31;
// Status words written at kBfnStatus of the answer; each exit of bfn_exchange sets one of them.
constexpr uint16_t kBfnOk = 0, kBfnBadRequest = 2, kBfnUnsupported = 3, kBfnStale = 4, kBfnBadValue = 5;

// Builds a bare property definition; key marks it as part of the instance key, as acpi_class does
// for InstanceName.
PropertyDef prop(const wchar_t* name, CIMTYPE type, bool key = false) {
  PropertyDef p;
  p.name = name;
  p.type = type;
  p.key = key;
  return p;
}

// Method parameter tagged with an in or out qualifier and an ID qualifier carrying its position.
PropertyDef param(const wchar_t* name, CIMTYPE type, bool in, LONG id) {
  PropertyDef p = prop(name, type);
  p.qualifiers.push_back({in ? L"in" : L"out", Var::boolean(true)});
  p.qualifiers.push_back({L"ID", Var::i4(id)});
  return p;
}

// Wraps parameter definitions in a __PARAMETERS class in ROOT\WMI, used as a method's in or out
// signature.
std::shared_ptr<ClassDef> parameters(std::vector<PropertyDef> props) {
  auto c = std::make_shared<ClassDef>();
  c->name = L"__PARAMETERS";
  c->ns = kWmi;
  c->properties = std::move(props);
  return c;
}

// The instance every ACPI WMI class of the machine has.
std::function<std::vector<std::map<std::wstring, Var>>()> one_instance(std::wstring name) {
  // The name is captured by value, so the returned provider outlives the caller's string; each
  // call yields one instance with Active set to true.
  return [name] {
    std::map<std::wstring, Var> v;
    v[L"InstanceName"] = Var::text(name);
    v[L"Active"] = Var::boolean(true);
    return std::vector<std::map<std::wstring, Var>>{v};
  };
}

// Marks the class dynamic and served by WMIProv, and gives it the InstanceName key plus Active;
// callers add instances and methods afterwards.
void acpi_class(ClassDef& c, const wchar_t* name) {
  c.name = name;
  c.ns = kWmi;
  c.qualifiers.push_back({L"dynamic", Var::boolean(true)});
  c.qualifiers.push_back({L"provider", Var::text(L"WMIProv")});
  c.properties.push_back(prop(L"InstanceName", CIM_STRING, true));
  c.properties.push_back(prop(L"Active", CIM_BOOLEAN));
}

// Missing or null values, and values VariantChangeType cannot turn into VT_I4, return false and
// leave out untouched; a VT_I4 of -1 is stored as 0xFFFFFFFF.
bool read_u32(const Object& in, const wchar_t* name, uint32_t* out) {
  Var v = in.value(name);
  if (v.get().vt == VT_EMPTY || v.get().vt == VT_NULL) return false;
  VARIANT u;
  VariantInit(&u);
  if (FAILED(VariantChangeType(&u, &v.get(), 0, VT_I4))) return false;
  *out = static_cast<uint32_t>(u.lVal);
  return true;
}

std::shared_ptr<ClassDef> atk_class() {
  auto c = std::make_shared<ClassDef>();
  acpi_class(*c, L"AsusAtkWmi_WMNB");
  c->instances = one_instance(L"ACPI\\PNP0C14\\ATK_0");
  MethodDef dsts;
  dsts.name = L"DSTS";
  dsts.in = parameters({param(L"Device_ID", CIM_UINT32, true, 0)});
  dsts.out = parameters({param(L"device_status", CIM_UINT32, false, 1)});
  // Status stays 0 unless the id matches and atk is the configured backend; then it is the flag
  // ORed with the level, e.g. level 2 gives 0x00010002.
  dsts.body = [](const Object*, const Object& in, Object& out) -> HRESULT {
    uint32_t id;
    if (!read_u32(in, L"Device_ID", &id)) return WBEM_E_INVALID_METHOD_PARAMETERS;
    uint32_t status = 0;
    auto cfg = backlight::config();
    if (id == kKeyboardBacklightId && cfg.backend == "atk")
      status = kAtkPresent | backlight::level(kq::machine::db());
    return out.set(L"device_status", Var::i4(static_cast<LONG>(status)));
  };
  MethodDef devs;
  devs.name = L"DEVS";
  devs.in = parameters({param(L"Device_ID", CIM_UINT32, true, 0), param(L"Control_status", CIM_UINT32, true, 1)});
  devs.out = parameters({param(L"result", CIM_UINT32, false, 2)});
  devs.body = [](const Object*, const Object& in, Object& out) -> HRESULT {
    uint32_t id, control;
    // Both parameters must read as integers, or the call fails before anything changes.
    if (!read_u32(in, L"Device_ID", &id) || !read_u32(in, L"Control_status", &control))
      return WBEM_E_INVALID_METHOD_PARAMETERS;
    uint32_t result = 0;
    auto cfg = backlight::config();
    // The keyboard backlight takes 0x80 plus its level.
    if (id == kKeyboardBacklightId && cfg.backend == "atk" && (control & ~0xFFu) == 0 && (control & 0x80) &&
        (control & 0x7F) <= 3) {
      // Example: control 0x82 has no bits above 0xFF, has 0x80 set and a low part of 2, so level 2
      // is set; 0x84 fails because 4 exceeds 3, and 0x02 fails without 0x80.
      backlight::set_level(control & 0x7F);
      result = 1;
    }
    // Result is 1 only when a level was set.
    return out.set(L"result", Var::i4(static_cast<LONG>(result)));
  };
  c->methods.push_back(std::move(dsts));
  c->methods.push_back(std::move(devs));
  return c;
}

// Embedded data class carrying the BFn buffer as a byte array; its MAX qualifier takes the
// configured byte count.
std::shared_ptr<ClassDef> bdat_class(int32_t bytes_max) {
  auto c = std::make_shared<ClassDef>();
  c->name = L"BDat";
  c->ns = kWmi;
  c->qualifiers.push_back({L"WMI", Var::boolean(true)});
  PropertyDef bytes = prop(L"Bytes", CIM_UINT8 | CIM_FLAG_ARRAY);
  bytes.qualifiers.push_back({L"WmiDataId", Var::i4(1)});
  bytes.qualifiers.push_back({L"MAX", Var::i4(bytes_max)});
  c->properties.push_back(std::move(bytes));
  return c;
}

// Little-endian 16-bit read; the caller must keep at + 1 inside the buffer.
uint16_t word_at(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

void put_word(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// One BFn exchange: the request buffer in, the answer (same length) out.
std::vector<uint8_t> bfn_exchange(const std::vector<uint8_t>& req) {
  // The answer starts zeroed and as long as the request, so every byte a case does not set stays
  // zero.
  std::vector<uint8_t> ans(req.size(), 0);
  if (req.size() < 32) return ans;  // too short to carry a status: all zero
  // Writes the status word and returns the answer, so each return path below sets exactly one
  // status.
  auto status = [&](uint16_t s) {
    put_word(ans, kBfnStatus, s);
    return ans;
  };
  // The first four bytes must match a fixed header, otherwise the request is rejected as bad.
  if (req[0] != 0x04 || req[1] != 0x00 || req[2] != 0x0B || req[3] != 0x00) return status(kBfnBadRequest);
  // Sub-function is the little-endian 32-bit value at bytes 4 to 7, e.g. 01 00 00 00 gives 1.
  uint32_t sub = req[4] | req[5] << 8 | req[6] << 16 | static_cast<uint32_t>(req[7]) << 24;
  auto cfg = backlight::config();
  // With another backend configured, capabilities still answers Ok with zeroed fields, while read
  // and write answer Unsupported.
  bool ours = cfg.backend == "bfn";
  auto& c = kq::machine::db();
  switch (sub) {
    case 0:  // capabilities
      if (ours) {
        // Two encodings: when max_level is nonzero the level travels as a byte at kBfnLevel and
        // the word is 0; otherwise the word at kBfnWord carries the mask here and the level when
        // reading.
        put_word(ans, kBfnWord, static_cast<uint16_t>(cfg.max_level ? 0 : cfg.mask));
        ans[kBfnLevel] = static_cast<uint8_t>(cfg.max_level);
      }
      return status(kBfnOk);
    case 1: {  // read state
      if (!ours) return status(kBfnUnsupported);
      uint32_t level = backlight::level(c);
      put_word(ans, kBfnWord, static_cast<uint16_t>(cfg.max_level ? 0 : level));
      // The carried bytes are echoed at 26 to 28 and 31, so a write can send them back unchanged.
      std::memcpy(&ans[kBfnCarried], cfg.carried, 3);
      ans[kBfnLevel] = static_cast<uint8_t>(cfg.max_level ? level : 0);
      ans[kBfnLast] = cfg.carried[3];
      return status(kBfnOk);
    }
    case 2: {  // write state
      if (!ours) return status(kBfnUnsupported);
      // The state's other bytes must come back as read.
      if (req[10] != cfg.carried[0] || req[11] != cfg.carried[1] || req[12] != cfg.carried[2] ||
          req[15] != cfg.carried[3])
        return status(kBfnStale);
      // The request fields sit 16 bytes below their answer offsets: the level is byte 14 when
      // max_level is set, otherwise the word at 8, e.g. bytes 03 00 give level 3.
      uint32_t level = cfg.max_level ? req[14] : word_at(req, 8);
      // valid_level decides the range; a rejected level leaves the backlight unchanged.
      if (!cfg.valid_level(level)) return status(kBfnBadValue);
      backlight::set_level(level);
      return status(kBfnOk);
    }
    // Any other sub-function is answered as a bad request.
    default: return status(kBfnBadRequest);
  }
}

std::shared_ptr<ClassDef> bfn_class() {
  auto c = std::make_shared<ClassDef>();
  acpi_class(*c, L"BFn");
  c->instances = one_instance(L"ACPI\\PNP0C14\\BFN_0");
  MethodDef m;
  m.name = L"DoBFn";
  PropertyDef in = param(L"Data", CIM_OBJECT, true, 0);
  in.object_class = L"BDat";
  PropertyDef out = param(L"Data", CIM_OBJECT, false, 1);
  out.object_class = L"BDat";
  m.in = parameters({in});
  m.out = parameters({out});
  m.body = [](const Object*, const Object& in_params, Object& out_params) -> HRESULT {
    Var data = in_params.value(L"Data");
    // Data must hold a non-null embedded object, or the call fails.
    if (data.get().vt != VT_UNKNOWN || !data.get().punkVal) return WBEM_E_INVALID_METHOD_PARAMETERS;
    Object* request = object_of(data.get().punkVal);
    // object_of maps the COM pointer back to a repository object; anything that is not a BDat is
    // rejected.
    if (!request || request->definition().name != L"BDat") return WBEM_E_INVALID_METHOD_PARAMETERS;
    std::vector<uint8_t> bytes;
    if (!read_bytes(request->value(L"Bytes").get(), &bytes)) return WBEM_E_INVALID_METHOD_PARAMETERS;
    // The answer is a fresh BDat whose reference this method holds until it is handed to the out
    // parameters.
    IWbemClassObject* answer = request->spawn(L"BDat");
    if (!answer) return WBEM_E_FAILED;
    HRESULT hr = object_of(answer)->set(L"Bytes", Var::bytes(bfn_exchange(bytes)));
    if (SUCCEEDED(hr)) {
      Var v;
      v.get().vt = VT_UNKNOWN;
      v.get().punkVal = answer;  // the variant owns the reference now
      hr = out_params.set(L"Data", v);
    } else {
      // On failure the reference is released here, since no variant took ownership of it.
      answer->Release();
    }
    return hr;
  };
  c->methods.push_back(std::move(m));
  return c;
}

}  // namespace

// Each factory fills the type and payload of a freshly constructed Var.
Var Var::i4(LONG value) {
  Var v;
  v.v_.vt = VT_I4;
  v.v_.lVal = value;
  return v;
}

Var Var::boolean(bool value) {
  Var v;
  v.v_.vt = VT_BOOL;
  v.v_.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

Var Var::text(const std::wstring& value) {
  Var v;
  v.v_.vt = VT_BSTR;
  // The length is passed explicitly, so embedded null characters are kept.
  v.v_.bstrVal = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
  return v;
}

Var Var::bytes(const std::vector<uint8_t>& value) {
  Var v;
  SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(value.size()));
  // If the array cannot be allocated, the Var is returned as default-constructed.
  if (!a) return v;
  if (!value.empty()) std::memcpy(a->pvData, value.data(), value.size());
  v.v_.vt = VT_ARRAY | VT_UI1;
  v.v_.parray = a;
  return v;
}

Var Var::null() {
  Var v;
  v.v_.vt = VT_NULL;
  return v;
}

// Case-insensitive linear search; the first match wins and nullptr means absent.
const PropertyDef* ClassDef::property(const std::wstring& n) const {
  for (const auto& p : properties)
    if (text::iequals(p.name, n)) return &p;
  return nullptr;
}

// Same case-insensitive, first-match lookup over methods.
const MethodDef* ClassDef::method(const std::wstring& n) const {
  for (const auto& m : methods)
    if (text::iequals(m.name, n)) return &m;
  return nullptr;
}

// VARIANT type used for values of a CIM type: 16-bit unsigned and both 32-bit types map to VT_I4,
// 8-bit signed to VT_I2, unlisted types to VT_BSTR, and the array flag becomes VT_ARRAY.
VARTYPE vartype_of(CIMTYPE type) {
  VARTYPE array = (type & CIM_FLAG_ARRAY) ? VT_ARRAY : 0;
  switch (type & ~CIM_FLAG_ARRAY) {
    case CIM_SINT8:
    case CIM_SINT16:
    case CIM_CHAR16: return array | VT_I2;
    case CIM_UINT8: return array | VT_UI1;
    case CIM_UINT16:
    case CIM_SINT32:
    case CIM_UINT32: return array | VT_I4;
    case CIM_REAL32: return array | VT_R4;
    case CIM_REAL64: return array | VT_R8;
    case CIM_BOOLEAN: return array | VT_BOOL;
    case CIM_OBJECT: return array | VT_UNKNOWN;
    default: return array | VT_BSTR;  // strings, 64-bit integers, dates, references
  }
}

bool read_bytes(const VARIANT& v, std::vector<uint8_t>* out) {
  // Only one-dimensional byte arrays are accepted.
  if (v.vt != (VT_ARRAY | VT_UI1) || !v.parray || SafeArrayGetDim(v.parray) != 1) return false;
  LONG lo, hi;
  if (FAILED(SafeArrayGetLBound(v.parray, 1, &lo)) || FAILED(SafeArrayGetUBound(v.parray, 1, &hi))) return false;
  // The element count comes from the bounds: lower 0 and upper 31 give 32 bytes.
  out->assign(static_cast<const uint8_t*>(v.parray->pvData),
              static_cast<const uint8_t*>(v.parray->pvData) + (hi - lo + 1));
  return true;
}

std::vector<std::wstring> namespaces() { return {L"ROOT", L"ROOT\\CIMV2", L"ROOT\\DEFAULT", L"ROOT\\WMI"}; }

// Only ROOT\WMI has classes, and only those for the configured backends; BDat is added alongside
// BFn because DoBFn's parameters name it as their object class.
std::vector<std::shared_ptr<ClassDef>> classes(const std::wstring& ns) {
  std::vector<std::shared_ptr<ClassDef>> out;
  if (!text::iequals(ns, kWmi)) return out;
  auto cfg = backlight::config();
  if (cfg.has("atk")) out.push_back(atk_class());
  if (cfg.has("bfn")) {
    out.push_back(bfn_class());
    out.push_back(bdat_class(cfg.bytes_max));
  }
  return out;
}

}  // namespace kq::win32::wmi
