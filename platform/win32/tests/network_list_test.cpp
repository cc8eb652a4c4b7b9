// The Network List Manager class over the machine's networks: enumeration, lookups,
// setters, failing steps, events on the manager's threads (several at once), and the
// Network List service going away.
#include <windows.h>
#include <netlistmgr.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kq/machine/nlm.h"
#include "kq/machine/services.h"
#include "kq/testing/com_machine_test.h"
#include "kq/testing/event.h"
#include "kq/testing/eventually.h"

namespace {

namespace nlm = kq::machine::nlm;
using kq::testing::eventually;

constexpr wchar_t kHome[] = L"{5D3F8A21-9C47-4E0B-A6D2-1B8E7C4F0A93}";
constexpr wchar_t kOffice[] = L"{C4A7E0F2-6B19-4D83-9E5A-2F7C1D8B4E60}";

GUID guid(const wchar_t* text) {
  GUID g{};
  CLSIDFromString(text, &g);
  return g;
}

std::wstring name_of(INetwork* n) {
  BSTR b = nullptr;
  EXPECT_EQ(n->GetName(&b), S_OK);
  std::wstring out(b ? b : L"");
  SysFreeString(b);
  return out;
}

// Records the events it gets and the threads they came on; the first property change
// waits (bounded) until a second call is under way at the same time.
class Sink final : public INetworkEvents {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_INetworkEvents) return E_NOINTERFACE;
    *out = static_cast<INetworkEvents*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NetworkAdded(GUID) override { return note("added"); }
  HRESULT STDMETHODCALLTYPE NetworkDeleted(GUID) override { return note("deleted"); }
  HRESULT STDMETHODCALLTYPE NetworkConnectivityChanged(GUID, NLM_CONNECTIVITY c) override {
    return note("connectivity " + std::to_string(c));
  }
  HRESULT STDMETHODCALLTYPE NetworkPropertyChanged(GUID, NLM_NETWORK_PROPERTY_CHANGE flags) override {
    const int now = ++inside;
    if (now >= 2) overlapped.set();
    if (hold_first && now == 1) overlapped.wait(20000);
    note("property " + std::to_string(flags));
    --inside;
    return S_OK;
  }

  HRESULT note(const std::string& what) {
    std::lock_guard<std::mutex> hold(mu);
    events.push_back(what);
    threads.push_back(GetCurrentThreadId());
    return S_OK;
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> hold(mu);
    return events;
  }

  std::atomic<ULONG> refs{1};
  std::atomic<int> inside{0};
  bool hold_first = false;
  kq::testing::Event overlapped;
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<DWORD> threads;
};

class NetworkList : public kq::testing::ComMachineTest {
 protected:
  INetworkListManager* make() {
    INetworkListManager* m = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                               reinterpret_cast<void**>(&m)),
              S_OK);
    return m;
  }
  static IConnectionPoint* point_of(INetworkListManager* m) {
    IConnectionPointContainer* c = nullptr;
    IConnectionPoint* p = nullptr;
    EXPECT_EQ(m->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&c)), S_OK);
    EXPECT_EQ(c->FindConnectionPoint(IID_INetworkEvents, &p), S_OK);
    c->Release();
    return p;
  }
};

TEST_F(NetworkList, EnumeratesInBatchesAndLooksUpById) {
  INetworkListManager* m = make();
  ASSERT_NE(m, nullptr);
  nlm::put(kq::testing::json(R"({"name": "Cafe"})"));
  IEnumNetworks* list = nullptr;
  ASSERT_EQ(m->GetNetworks(NLM_ENUM_NETWORK_ALL, &list), S_OK);
  INetwork* batch[2] = {};
  ULONG fetched = 0;
  ASSERT_EQ(list->Next(2, batch, &fetched), S_OK);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(name_of(batch[0]), L"home");
  EXPECT_EQ(name_of(batch[1]), L"Office");
  for (auto* n : batch) n->Release();
  ASSERT_EQ(list->Next(2, batch, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(name_of(batch[0]), L"Cafe");
  batch[0]->Release();
  EXPECT_EQ(list->Next(2, batch, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);
  list->Release();

  ASSERT_EQ(m->GetNetworks(NLM_ENUM_NETWORK_DISCONNECTED, &list), S_OK);
  ASSERT_EQ(list->Next(1, batch, nullptr), S_OK);
  EXPECT_EQ(name_of(batch[0]), L"Office");
  batch[0]->Release();
  list->Release();

  INetwork* n = reinterpret_cast<INetwork*>(0x1);
  EXPECT_EQ(m->GetNetwork(guid(L"{01234567-89AB-CDEF-0123-456789ABCDEF}"), &n), E_UNEXPECTED);
  EXPECT_EQ(n, nullptr);
  ASSERT_EQ(m->GetNetwork(guid(kHome), &n), S_OK);
  NLM_CONNECTIVITY connectivity{};
  EXPECT_EQ(n->GetConnectivity(&connectivity), S_OK);
  EXPECT_EQ(connectivity, 0x240);
  IPropertyBag* bag = nullptr;
  ASSERT_EQ(n->QueryInterface(IID_IPropertyBag, reinterpret_cast<void**>(&bag)), S_OK);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UINT;
  EXPECT_EQ(bag->Read(L"NA_NetworkClass", &v, nullptr), S_OK);
  EXPECT_EQ(v.uintVal, 2u);
  bag->Release();

  // Setters change the machine; a failing step fails with its code and changes nothing.
  EXPECT_EQ(n->SetCategory(NLM_NETWORK_CATEGORY_PUBLIC), S_OK);
  EXPECT_EQ(nlm::find(kq::machine::db(), kHome)->category, 0u);
  n->Release();
  m->Release();
  nlm::set_fault("INetwork.SetName", 0x80070005, 1);
  m = make();
  ASSERT_EQ(m->GetNetwork(guid(kHome), &n), S_OK);
  BSTR name = SysAllocString(L"house");
  EXPECT_EQ(n->SetName(name), static_cast<HRESULT>(0x80070005));
  EXPECT_EQ(nlm::find(kq::machine::db(), kHome)->name, L"home");
  EXPECT_EQ(n->SetName(name), S_OK);
  EXPECT_EQ(nlm::find(kq::machine::db(), kHome)->name, L"house");
  SysFreeString(name);
  n->Release();
  m->Release();
}

TEST_F(NetworkList, EventsComeOnTheManagersThreadsSeveralAtOnce) {
  INetworkListManager* m = make();
  ASSERT_NE(m, nullptr);
  IConnectionPoint* point = point_of(m);
  Sink sink;
  sink.hold_first = true;
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
  nlm::rename(kHome, L"house");
  nlm::rename(kOffice, L"office");
  ASSERT_TRUE(eventually([&] { return sink.seen().size() == 2; }));
  EXPECT_TRUE(sink.overlapped.is_set());  // the second came while the first was under way
  EXPECT_EQ(sink.seen(), (std::vector<std::string>{"property 4", "property 4"}));
  for (DWORD t : sink.threads) EXPECT_NE(t, GetCurrentThreadId());

  const std::wstring added = nlm::put(kq::testing::json(R"({"name": "Cafe", "connections": [{"connectivity": 64}]})"));
  ASSERT_TRUE(eventually([&] { return sink.seen().size() == 3; }));
  EXPECT_EQ(sink.seen()[2], "added");
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(sink.refs, 1u);
  point->Release();
  m->Release();
}

TEST_F(NetworkList, StoppedServiceRefusesCreationAndDisconnectsTheSinks) {
  INetworkListManager* m = make();
  ASSERT_NE(m, nullptr);
  IConnectionPoint* point = point_of(m);
  Sink sink;
  DWORD cookie = 0;
  ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);
  kq::machine::stop_service(L"netprofm");
  ASSERT_TRUE(eventually([&] { return sink.refs == 1; }));  // let go by the manager
  EXPECT_EQ(point->Unadvise(cookie), RPC_E_DISCONNECTED);
  INetworkListManager* other = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                             reinterpret_cast<void**>(&other)),
            HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE));
  point->Release();
  m->Release();
}

}  // namespace

namespace {

// The value of a network's signature in the 64-bit view ("" when the key or value is missing).
std::string signature_value(const wchar_t* folder, const wchar_t* key, const wchar_t* value) {
  const std::wstring path =
      std::wstring(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Signatures\\") + folder + L"\\" + key;
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS) return "";
  BYTE data[512] = {};
  DWORD size = sizeof data;
  const LONG status = RegQueryValueExW(h, value, nullptr, nullptr, data, &size);
  RegCloseKey(h);
  return status == ERROR_SUCCESS ? std::string(reinterpret_cast<char*>(data), size) : "";
}

// A string value as the registry functions hand it out: WCHARs and a terminator.
std::string stored(const wchar_t* text) {
  return std::string(reinterpret_cast<const char*>(text), (wcslen(text) + 1) * sizeof(wchar_t));
}

TEST_F(NetworkList, IdentifiedNetworksHaveSignatures) {
  const wchar_t* home = L"5D3F8A219C474E0BA6D21B8E7C4F0A93";
  EXPECT_EQ(signature_value(L"Unmanaged", home, L"ProfileGuid"), stored(kHome));
  EXPECT_EQ(signature_value(L"Unmanaged", home, L"DefaultGatewayMac"), "\xF4\x92\xBF\x12\x34\x56");
  const wchar_t* office = L"C4A7E0F26B194D839E5A2F7C1D8B4E60";
  EXPECT_EQ(signature_value(L"Unmanaged", office, L"FirstNetwork"), stored(L"Office"));
  EXPECT_EQ(signature_value(L"Unmanaged", office, L"DefaultGatewayMac"), "");  // no gateway known

  // A domain network's is managed; one being identified has none; a deleted network's goes.
  nlm::put(kq::testing::json(R"({"id": "{10000000-0000-0000-0000-000000000001}", "name": "Corp", "domain_type": 1,
                                 "gateway_mac": "00:0a:0b:0c:0d:0e"})"));
  nlm::put(kq::testing::json(R"({"id": "{20000000-0000-0000-0000-000000000002}", "name": "Lobby", "class": 1})"));
  EXPECT_EQ(signature_value(L"Managed", L"10000000000000000000000000000001", L"DefaultGatewayMac"),
            std::string("\x00\x0A\x0B\x0C\x0D\x0E", 6));
  EXPECT_EQ(signature_value(L"Unmanaged", L"10000000000000000000000000000001", L"ProfileGuid"), "");
  EXPECT_EQ(signature_value(L"Unmanaged", L"20000000000000000000000000000002", L"ProfileGuid"), "");
  nlm::remove(kOffice);
  EXPECT_EQ(signature_value(L"Unmanaged", office, L"ProfileGuid"), "");
  EXPECT_THROW(nlm::put(kq::testing::json(R"({"name": "Bad", "gateway_mac": "zz-00"})")), std::invalid_argument);
}

}  // namespace
