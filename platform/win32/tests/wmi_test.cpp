// WMI over the machine: connection and security, queries, classes, qualifiers, method
// calls of the keyboard-backlight interfaces, and the power-management driver's device.
#include <windows.h>
#include <comdef.h>
#include <oleauto.h>
#include <wbemidl.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kq/testing/com_machine_test.h"

namespace {

using kq::testing::json;

// Device id passed as Device_ID to the ATK methods for the keyboard backlight.
constexpr LONG kKbdBacklight = 0x00050021;

// Releases a COM pointer at the end of a scope.
template <class T>
struct Ref {
  // put() exposes the slot to a call that creates an object. The Ref then owns that reference and
  // releases it on reset or destruction.
  T* p = nullptr;
  ~Ref() { reset(); }
  void reset() {
    if (p) p->Release();
    p = nullptr;
  }
  T** put() { return &p; }
  T* operator->() const { return p; }
};

// Owns a BSTR for one call. A temporary Bstr lives to the end of the full expression, so it
// outlives the COM call it is passed to.
struct Bstr {
  BSTR s;
  explicit Bstr(const wchar_t* t) : s(SysAllocString(t)) {}
  ~Bstr() { SysFreeString(s); }
  operator BSTR() const { return s; }
};

class WmiTest : public kq::testing::ComMachineTest {
 protected:
  void SetUp() override {
    ComMachineTest::SetUp();
    // If the base SetUp failed fatally, connecting to WMI is skipped.
    if (HasFatalFailure()) return;
    ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void**>(locator_.put())),
              S_OK);
    ASSERT_EQ(locator_->ConnectServer(Bstr(L"ROOT\\WMI"), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services_.put()),
              WBEM_S_NO_ERROR);
    // Sets call-level authentication and impersonation on the services proxy before any call goes
    // through it.
    ASSERT_EQ(CoSetProxyBlanket(services_.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              S_OK);
  }
  void TearDown() override {
    // Releases the WMI pointers before the base TearDown runs, in reverse order of creation.
    services_.reset();
    locator_.reset();
    ComMachineTest::TearDown();
  }

  // The first object of a query, or null with the failing HRESULT.
  IWbemClassObject* first(const wchar_t* query, HRESULT* hr_out = nullptr) {
    Ref<IEnumWbemClassObject> e;
    // The enumerator can be walked once, and Next waits without limit for the first object.
    HRESULT hr = services_->ExecQuery(Bstr(L"WQL"), Bstr(query), WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY,
                                      nullptr, e.put());
    IWbemClassObject* o = nullptr;
    ULONG got = 0;
    if (SUCCEEDED(hr)) hr = e->Next(WBEM_INFINITE, 1, &o, &got);
    if (hr_out) *hr_out = hr;
    // got, not hr, decides the result. When no object arrives, the caller gets null while hr holds
    // Next's code.
    return got ? o : nullptr;
  }

  static std::wstring text(IWbemClassObject* o, const wchar_t* name) {
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(o->Get(name, 0, &v, nullptr, nullptr), WBEM_S_NO_ERROR);
    // Any property that is not a BSTR, a NULL value for example, reads as an empty string.
    std::wstring out = v.vt == VT_BSTR ? v.bstrVal : L"";
    VariantClear(&v);
    return out;
  }

  // Calls a method of an instance with (name, VARIANT) in-parameters, as the product does:
  // class by __CLASS, the method's in-signature spawned and filled, ExecMethod on __RELPATH.
  HRESULT call(IWbemClassObject* instance, const wchar_t* method, std::vector<std::pair<const wchar_t*, VARIANT>> params,
               IWbemClassObject** out) {
    // Each failing step returns at once, and Put must return exactly S_OK. The class comes from
    // the instance's __CLASS, and the in-parameter class from GetMethod. ExecMethod targets the
    // instance by __RELPATH, so the instance must carry both system properties.
    Ref<IWbemClassObject> cls, in_sig, in;
    HRESULT hr = services_->GetObject(Bstr(text(instance, L"__CLASS").c_str()), 0, nullptr, cls.put(), nullptr);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = cls->GetMethod(method, 0, in_sig.put(), nullptr))) return hr;
    if (FAILED(hr = in_sig->SpawnInstance(0, in.put()))) return hr;
    // The VARIANTs are not cleared here. A caller whose VARIANT owns data clears it after the
    // call, as exchange() does with its object.
    for (auto& [name, value] : params)
      if ((hr = in->Put(name, 0, &value, 0)) != S_OK) return hr;
    return services_->ExecMethod(Bstr(text(instance, L"__RELPATH").c_str()), Bstr(method), 0, nullptr, in.p, out, nullptr);
  }

  static VARIANT i4(LONG v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I4;
    x.lVal = v;
    return x;
  }

  // Converts whatever type the property holds into an unsigned 32-bit value, so a VT_I4 result
  // compares as ULONG.
  static ULONG u32(IWbemClassObject* o, const wchar_t* name) {
    VARIANT v, u;
    VariantInit(&v);
    VariantInit(&u);
    EXPECT_EQ(o->Get(name, 0, &v, nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(VariantChangeType(&u, &v, 0, VT_UI4), S_OK);
    VariantClear(&v);
    return u.ulVal;
  }

  // The backlight as the tool prints it; tests search this text, for example for "level 3".
  std::string backlight() {
    std::string out;
    run_tool("kqmachine backlight", &out);
    return out;
  }

  Ref<IWbemLocator> locator_;
  Ref<IWbemServices> services_;
};

TEST_F(WmiTest, ConnectionAndSecurityFollowTheRulesOfCom) {
  Ref<IWbemServices> other;
  // An unknown namespace fails with WBEM_E_INVALID_NAMESPACE, and a user and password on a local
  // path are refused. A path with a server name and ROOT\CIMV2 connects.
  EXPECT_EQ(locator_->ConnectServer(Bstr(L"root\\nothing"), nullptr, nullptr, nullptr, 0, nullptr, nullptr, other.put()),
            WBEM_E_INVALID_NAMESPACE);
  EXPECT_EQ(locator_->ConnectServer(Bstr(L"\\\\.\\root\\wmi"), Bstr(L"someone"), Bstr(L"secret"), nullptr, 0, nullptr,
                                    nullptr, other.put()),
            WBEM_E_LOCAL_CREDENTIALS);
  EXPECT_EQ(locator_->ConnectServer(Bstr(L"\\\\KQ-LAPTOP\\ROOT\\CIMV2"), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                    other.put()),
            WBEM_S_NO_ERROR);
  // A connection has made COM choose the process's security: too late to set it now.
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                                 nullptr, EOAC_NONE, nullptr),
            RPC_E_TOO_LATE);
  HRESULT outside = S_OK;
  // A fresh thread has not initialized COM, so the call fails there with CO_E_NOTINITIALIZED.
  std::thread([&] {
    outside = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 3, nullptr, 0, nullptr);
  }).join();
  EXPECT_EQ(outside, CO_E_NOTINITIALIZED);
  // Only proxies take a blanket.
  EXPECT_EQ(CoSetProxyBlanket(locator_.p, 10, 0, nullptr, 3, 3, nullptr, 0), E_NOINTERFACE);
  try {
    // Throws a _com_error that carries the HRESULT. The error's message text contains the code in
    // hex.
    _com_issue_error(E_POINTER);
    FAIL();
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_POINTER);
    EXPECT_NE(std::wstring(e.ErrorMessage()).find(L"80004003"), std::wstring::npos);
  }
}

TEST_F(WmiTest, AtkMethodsReadAndSetTheKeyboardBacklight) {
  Ref<IWbemClassObject> atk;
  // first() hands its reference to atk, which releases it at the end of the scope.
  atk.p = first(L"SELECT * FROM AsusAtkWmi_WMNB");
  ASSERT_TRUE(atk.p);
  EXPECT_EQ(text(atk.p, L"__CLASS"), L"AsusAtkWmi_WMNB");
  // The instance is keyed by InstanceName, with each backslash doubled inside the quoted key
  // value.
  EXPECT_EQ(text(atk.p, L"__RELPATH"), L"AsusAtkWmi_WMNB.InstanceName=\"ACPI\\\\PNP0C14\\\\ATK_0\"");
  Ref<IWbemClassObject> out;
  ASSERT_EQ(call(atk.p, L"DSTS", {{L"Device_ID", i4(kKbdBacklight)}}, out.put()), WBEM_S_NO_ERROR);
  EXPECT_EQ(u32(out.p, L"device_status"), 0x00010003u);  // present, level 3
  Ref<IWbemClassObject> other;
  ASSERT_EQ(call(atk.p, L"DSTS", {{L"Device_ID", i4(0x00120011)}}, other.put()), WBEM_S_NO_ERROR);
  // A device id the machine does not have reads as status 0.
  EXPECT_EQ(u32(other.p, L"device_status"), 0u);

  struct Case {
    LONG control;
    ULONG result;
    const char* shown;
  } cases[] = {{0x81, 1, "level 1"}, {0x80, 1, "level 0"}, {0x84, 0, "level 0"}, {0x03, 0, "level 0"}, {0x83, 1, "level 3"}};
  for (const auto& c : cases) {
    Ref<IWbemClassObject> r;
    ASSERT_EQ(call(atk.p, L"DEVS", {{L"Device_ID", i4(kKbdBacklight)}, {L"Control_status", i4(c.control)}}, r.put()),
              WBEM_S_NO_ERROR);
    EXPECT_EQ(u32(r.p, L"result"), c.result) << c.control;
    EXPECT_NE(backlight().find(c.shown), std::string::npos) << c.control;
  }
  // A change made outside shows at the next read.
  ASSERT_EQ(run_tool("kqmachine backlight set 2"), 0);
  Ref<IWbemClassObject> again;
  ASSERT_EQ(call(atk.p, L"DSTS", {{L"Device_ID", i4(kKbdBacklight)}}, again.put()), WBEM_S_NO_ERROR);
  // Only the low byte of device_status is compared, and it holds the level 2 set by the tool.
  EXPECT_EQ(u32(again.p, L"device_status") & 0xFF, 2u);
}

TEST_F(WmiTest, ObjectsCheckWhatIsPutAndAsked) {
  Ref<IWbemClassObject> cls, in_sig, in;
  ASSERT_EQ(services_->GetObject(Bstr(L"AsusAtkWmi_WMNB"), 0, nullptr, cls.put(), nullptr), WBEM_S_NO_ERROR);
  EXPECT_EQ(text(cls.p, L"__RELPATH"), L"AsusAtkWmi_WMNB");
  ASSERT_EQ(cls->GetMethod(L"DSTS", 0, in_sig.put(), nullptr), WBEM_S_NO_ERROR);
  // GetMethod takes null out pointers when only the method's existence is checked.
  EXPECT_EQ(cls->GetMethod(L"NOPE", 0, nullptr, nullptr), WBEM_E_NOT_FOUND);
  ASSERT_EQ(in_sig->SpawnInstance(0, in.put()), WBEM_S_NO_ERROR);
  VARIANT v = i4(1);
  // Put checks the property name, refuses system properties, and refuses a string for an integer
  // property.
  EXPECT_EQ(in->Put(L"Nope", 0, &v, 0), WBEM_E_NOT_FOUND);
  EXPECT_EQ(in->Put(L"__CLASS", 0, &v, 0), WBEM_E_SYSTEM_PROPERTY);
  VARIANT text_value;
  text_value.vt = VT_BSTR;
  text_value.bstrVal = SysAllocString(L"not a number");
  EXPECT_EQ(in->Put(L"Device_ID", 0, &text_value, 0), WBEM_E_TYPE_MISMATCH);
  VariantClear(&text_value);
  VARIANT got;
  VariantInit(&got);
  // No Put of Device_ID succeeded, so it reads as VT_NULL.
  EXPECT_EQ(in->Get(L"Device_ID", 0, &got, nullptr, nullptr), WBEM_S_NO_ERROR);
  EXPECT_EQ(got.vt, VT_NULL);
  EXPECT_EQ(in->Get(L"Missing", 0, &got, nullptr, nullptr), WBEM_E_NOT_FOUND);
  // A method needs an instance of its own in-parameter class.
  Ref<IWbemClassObject> atk, out;
  atk.p = first(L"SELECT * FROM AsusAtkWmi_WMNB");
  // in was spawned from the signature of DSTS, so passing it to DEVS is refused as invalid
  // parameters.
  EXPECT_EQ(services_->ExecMethod(Bstr(text(atk.p, L"__RELPATH").c_str()), Bstr(L"DEVS"), 0, nullptr, in.p, out.put(),
                                  nullptr),
            WBEM_E_INVALID_METHOD_PARAMETERS);
  // A path naming no existing instance gives WBEM_E_NOT_FOUND before any method runs.
  EXPECT_EQ(services_->ExecMethod(Bstr(L"AsusAtkWmi_WMNB.InstanceName=\"nobody\""), Bstr(L"DSTS"), 0, nullptr, in.p,
                                  out.put(), nullptr),
            WBEM_E_NOT_FOUND);
}

TEST_F(WmiTest, QueriesReportTheirErrorsWhereWindowsDoes) {
  HRESULT hr = S_OK;
  EXPECT_EQ(first(L"SELECT * FROM BFn", &hr), nullptr);  // this machine has no BFn interface
  // The missing class is reported by ExecQuery itself, with and without
  // WBEM_FLAG_RETURN_IMMEDIATELY, rather than later by Next.
  EXPECT_EQ(hr, WBEM_E_INVALID_CLASS);
  Ref<IEnumWbemClassObject> e;
  EXPECT_EQ(services_->ExecQuery(Bstr(L"WQL"), Bstr(L"SELECT * FROM BFn"), 0, nullptr, e.put()), WBEM_E_INVALID_CLASS);
  EXPECT_EQ(services_->ExecQuery(Bstr(L"WQL"), Bstr(L"SELECT FROM"), 0, nullptr, e.put()), WBEM_E_INVALID_QUERY);
  // Only the WQL query language is accepted.
  EXPECT_EQ(services_->ExecQuery(Bstr(L"SQL"), Bstr(L"SELECT * FROM AsusAtkWmi_WMNB"), 0, nullptr, e.put()),
            WBEM_E_INVALID_QUERY_TYPE);
  ASSERT_EQ(services_->ExecQuery(Bstr(L"WQL"), Bstr(L"SELECT Active FROM AsusAtkWmi_WMNB"), WBEM_FLAG_FORWARD_ONLY,
                                 nullptr, e.put()),
            WBEM_S_NO_ERROR);
  IWbemClassObject* objs[2] = {};
  ULONG got = 0;
  // Asking for 2 objects when only one exists gives WBEM_S_FALSE with got set to 1.
  EXPECT_EQ(e->Next(WBEM_INFINITE, 2, objs, &got), WBEM_S_FALSE);
  ASSERT_EQ(got, 1u);
  EXPECT_EQ(text(objs[0], L"InstanceName"), L"ACPI\\PNP0C14\\ATK_0");  // keys always come
  objs[0]->Release();
  // A forward-only enumerator refuses Reset.
  EXPECT_EQ(e->Reset(), WBEM_E_INVALID_OPERATION);
}

// Runs the WMI fixture on a machine whose keyboard backlight is behind the BFn interface. The byte
// values checked in the tests below follow the overrides given here.
class BfnTest : public WmiTest {
 protected:
  // mask 497 and level 128 come back as words 24 of the capability and state answers. carried
  // gives state bytes 26, 27, 28 and 31.
  Json::Value image_overrides() const override {
    return json(R"({"keyboard_backlight": {"interfaces": ["bfn"], "backend": "bfn", "max_level": 0,
                    "mask": 497, "level": 128, "bytes_max": 256, "carried": [1, 32, 0, 7]}})");
  }

  // One BFn exchange as the product makes it; the answer's bytes.
  std::vector<uint8_t> exchange(std::vector<uint8_t> request) {
    // Puts the request into the Bytes of a new BDat instance and passes that instance as Data to
    // DoBFn. It then reads Bytes from the BDat object the method returns. An answer that is not a
    // byte array yields an empty vector.
    Ref<IWbemClassObject> bdat_class, data, bfn, out;
    EXPECT_EQ(services_->GetObject(Bstr(L"BDat"), 0, nullptr, bdat_class.put(), nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(bdat_class->SpawnInstance(0, data.put()), WBEM_S_NO_ERROR);
    VARIANT bytes;
    VariantInit(&bytes);
    bytes.vt = VT_ARRAY | VT_UI1;
    bytes.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(request.size()));
    // A vector with lower bound 0 has its elements contiguous at pvData, so the request is copied
    // straight in.
    std::memcpy(bytes.parray->pvData, request.data(), request.size());
    EXPECT_EQ(data->Put(L"Bytes", 0, &bytes, 0), WBEM_S_NO_ERROR);
    VariantClear(&bytes);
    bfn.p = first(L"SELECT * FROM BFn");
    EXPECT_TRUE(bfn.p);
    VARIANT obj;
    VariantInit(&obj);
    obj.vt = VT_UNKNOWN;
    obj.punkVal = data.p;
    // The VARIANT takes its own reference, so VariantClear below releases that one while data
    // keeps its own.
    data.p->AddRef();
    EXPECT_EQ(call(bfn.p, L"DoBFn", {{L"Data", obj}}, out.put()), WBEM_S_NO_ERROR);
    VariantClear(&obj);
    VARIANT answer, answer_bytes;
    VariantInit(&answer);
    VariantInit(&answer_bytes);
    EXPECT_EQ(out->Get(L"Data", 0, &answer, nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(answer.vt, VT_UNKNOWN);
    Ref<IWbemClassObject> answer_obj;
    EXPECT_EQ(answer.punkVal->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(answer_obj.put())), S_OK);
    EXPECT_EQ(answer_obj->Get(L"Bytes", 0, &answer_bytes, nullptr, nullptr), WBEM_S_NO_ERROR);
    std::vector<uint8_t> result;
    if (answer_bytes.vt == (VT_ARRAY | VT_UI1)) {
      LONG lo = 0, hi = -1;
      SafeArrayGetLBound(answer_bytes.parray, 1, &lo);
      SafeArrayGetUBound(answer_bytes.parray, 1, &hi);
      // The element count is hi - lo + 1; bounds 0 and 255 give 256 bytes.
      result.assign(static_cast<uint8_t*>(answer_bytes.parray->pvData),
                    static_cast<uint8_t*>(answer_bytes.parray->pvData) + (hi - lo + 1));
    }
    VariantClear(&answer);
    VariantClear(&answer_bytes);
    return result;
  }

  // sub goes into byte 4. The tests use 0 for capabilities, 1 for state and 2 for a write, and
  // every other byte stays 0 unless a test sets it.
  static std::vector<uint8_t> request(uint32_t sub) {
    std::vector<uint8_t> r(256, 0);
    r[0] = 0x04;
    r[2] = 0x0B;
    r[4] = static_cast<uint8_t>(sub);
    return r;
  }
  // A little-endian 16-bit read; bytes 0xF1 and 0x01 give 497.
  static unsigned word(const std::vector<uint8_t>& b, size_t at) { return b[at] | b[at + 1] << 8; }
};

TEST_F(BfnTest, ByteBuffersReadAndWriteTheBacklightState) {
  // The buffer length comes from the class's MAX qualifier on Bytes.
  Ref<IWbemClassObject> bdat;
  ASSERT_EQ(services_->GetObject(Bstr(L"BDat"), 0, nullptr, bdat.put(), nullptr), WBEM_S_NO_ERROR);
  Ref<IWbemQualifierSet> q;
  ASSERT_EQ(bdat->GetPropertyQualifierSet(L"Bytes", q.put()), WBEM_S_NO_ERROR);
  VARIANT max;
  VariantInit(&max);
  ASSERT_EQ(q->Get(L"MAX", 0, &max, nullptr), WBEM_S_NO_ERROR);
  EXPECT_EQ(max.vt, VT_I4);
  EXPECT_EQ(max.lVal, 256);

  auto caps = exchange(request(0));
  ASSERT_EQ(caps.size(), 256u);
  // Word 20 is the status: 0 here, and 4 and 5 for the refused writes below.
  EXPECT_EQ(word(caps, 20), 0u);
  EXPECT_EQ(word(caps, 24), 497u);  // the supported states
  EXPECT_EQ(caps[30], 0u);          // no level steps: a mask

  auto state = exchange(request(1));
  EXPECT_EQ(word(state, 20), 0u);
  // The state word is 128, the level the overrides start with.
  EXPECT_EQ(word(state, 24), 0x0080u);
  EXPECT_EQ(state[26], 1u);
  EXPECT_EQ(state[27], 32u);
  EXPECT_EQ(state[31], 7u);

  // A write hands the state's other bytes back; without them it is refused.
  auto write = request(2);
  write[8] = 0x20;  // 25 percent
  // Without state bytes 26, 27, 28 and 31 copied into write bytes 10, 11, 12 and 15, the write is
  // refused with status 4.
  EXPECT_EQ(word(exchange(write), 20), 4u);
  write[10] = state[26];
  write[11] = state[27];
  write[12] = state[28];
  write[15] = state[31];
  EXPECT_EQ(word(exchange(write), 20), 0u);
  // The level written is 0x20, which is 32, and the tool shows it as 25 percent.
  EXPECT_NE(backlight().find("level 32\t25%"), std::string::npos) << backlight();
  write[8] = 0x02;  // not a state of the mask
  // 0x02 is not a bit of the mask 497 (binary 111110001), so the status is 5. The next read still
  // shows 0x0020.
  EXPECT_EQ(word(exchange(write), 20), 5u);
  EXPECT_EQ(word(exchange(request(1)), 24), 0x0020u);
}

// A machine with both the ATK and pmdrv interfaces, with the backlight behind pmdrv at level 2.
// The device is opened by its DOS name without asking for any access rights.
class PmDriverTest : public kq::testing::MachineTest {
 protected:
  Json::Value image_overrides() const override {
    return json(R"({"keyboard_backlight": {"interfaces": ["atk", "pmdrv"], "backend": "pmdrv", "level": 2}})");
  }
  static HANDLE open() {
    return CreateFileW(L"\\\\.\\IBMPmDrv", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }
};

TEST_F(PmDriverTest, TheDriverReadsAndWritesTheLevel) {
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD in = 0, out = 0, got = 0;
  // A read with input 0 returns a 4-byte word. It is 0x202 at level 2 and 0x201 after writing 1,
  // so the low byte follows the level.
  ASSERT_TRUE(DeviceIoControl(h, 0x00222680, &in, 4, &out, 4, &got, nullptr));
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(out, 0x202u);
  in = 1;
  ASSERT_TRUE(DeviceIoControl(h, 0x00222684, &in, 4, nullptr, 0, &got, nullptr));
  in = 0;
  ASSERT_TRUE(DeviceIoControl(h, 0x00222680, &in, 4, &out, 4, &got, nullptr));
  EXPECT_EQ(out, 0x201u);
  in = 3;
  // A level of 3 is refused with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(DeviceIoControl(h, 0x00222684, &in, 4, nullptr, 0, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(h);
  // The ATK interface is there too, but the backlight is not behind it.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  {
    Ref<IWbemLocator> loc;
    Ref<IWbemServices> svc;
    ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void**>(loc.put())),
              S_OK);
    ASSERT_EQ(loc->ConnectServer(Bstr(L"ROOT\\WMI"), nullptr, nullptr, nullptr, 0, nullptr, nullptr, svc.put()), S_OK);
    Ref<IWbemClassObject> cls, in_sig, params, result;
    ASSERT_EQ(svc->GetObject(Bstr(L"AsusAtkWmi_WMNB"), 0, nullptr, cls.put(), nullptr), S_OK);
    ASSERT_EQ(cls->GetMethod(L"DSTS", 0, in_sig.put(), nullptr), S_OK);
    ASSERT_EQ(in_sig->SpawnInstance(0, params.put()), S_OK);
    VARIANT id;
    VariantInit(&id);
    id.vt = VT_I4;
    id.lVal = kKbdBacklight;
    ASSERT_EQ(params->Put(L"Device_ID", 0, &id, 0), S_OK);
    ASSERT_EQ(svc->ExecMethod(Bstr(L"AsusAtkWmi_WMNB.InstanceName=\"ACPI\\\\PNP0C14\\\\ATK_0\""), Bstr(L"DSTS"), 0,
                              nullptr, params.p, result.put(), nullptr),
              S_OK);
    VARIANT status;
    VariantInit(&status);
    ASSERT_EQ(result->Get(L"device_status", 0, &status, nullptr, nullptr), S_OK);
    // Bits 16 to 23 of the ATK status are 0 here, whereas the ATK test above reads 0x00010003 when
    // the backlight is behind ATK.
    EXPECT_EQ(status.lVal & 0x00FF0000, 0);
  }
  CoUninitialize();
}

TEST(PmDriverAbsent, OnADefaultMachineTheDeviceDoesNotExist) {
  // A machine with default settings has no such device, so the open fails with
  // ERROR_FILE_NOT_FOUND.
  kq::testing::TempMachine machine;
  EXPECT_EQ(CreateFileW(L"\\\\.\\IBMPmDrv", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
