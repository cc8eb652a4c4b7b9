#include "tyk/framework/nevo/nlm_network.h"

#include <oleauto.h>

#include <cwctype>
#include <new>

namespace {

constexpr char kNetworkTag[] = "NLMNetwork";
constexpr char kManagerTag[] = "NLMManager";

// Releases a COM reference when it goes.
template <class T>
struct released {
  T* p = nullptr;
  ~released() {
    if (p) p->Release();
  }
};

// Undoes OpenNLM: releases the manager and leaves the apartment it entered.
struct opened_nlm {
  INetworkListManager* manager = nullptr;
  HRESULT co_init = RPC_E_SYS_CALL_FAILED;
  ~opened_nlm() {
    if (manager) manager->Release();
    if (co_init >= 0) CoUninitialize();
  }
};

HRESULT fill_connection(TykWinNLMConnection& c, INetworkConnection* connection) {
  HRESULT hr = connection->GetAdapterId(&c.adapter_id);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = connection->GetConnectionId(&c.connection_id))) return hr;
  NLM_CONNECTIVITY connectivity = NLM_CONNECTIVITY_DISCONNECTED;
  if (FAILED(hr = connection->GetConnectivity(&connectivity))) return hr;
  c.connectivity = static_cast<DWORD>(connectivity);
  NLM_DOMAIN_TYPE domain = NLM_DOMAIN_TYPE_NON_DOMAIN_NETWORK;
  if (FAILED(hr = connection->GetDomainType(&domain))) return hr;
  c.domain_type = static_cast<DWORD>(domain);
  VARIANT_BOOL flag = VARIANT_FALSE;
  if (FAILED(hr = connection->get_IsConnected(&flag))) return hr;
  c.is_connected = flag == VARIANT_TRUE;
  flag = VARIANT_FALSE;
  if (FAILED(hr = connection->get_IsConnectedToInternet(&flag))) return hr;
  c.is_connected_to_internet = flag == VARIANT_TRUE;
  released<INetwork> network;
  if (FAILED(hr = connection->GetNetwork(&network.p))) return hr;
  if (!network.p) return E_POINTER;
  if (FAILED(hr = network.p->GetNetworkId(&c.network_id))) c.network_id = GUID_NULL;
  return hr;
}

// `get` reads a BSTR (GetName, GetDescription) into `out`.
template <class Get>
HRESULT read_text(Get&& get, std::wstring& out) {
  BSTR text = nullptr;
  HRESULT hr = get(&text);
  if (SUCCEEDED(hr)) out.assign(text ? text : L"", text ? SysStringLen(text) : 0);
  SysFreeString(text);
  return hr;
}

}  // namespace

std::wstring guid_to_upper_text(const GUID& guid) {
  wchar_t text[40] = L"";
  StringFromGUID2(guid, text, 40);
  std::wstring out(text);
  for (auto& ch : out) ch = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(ch)));
  return out;
}

HRESULT OpenNLM(INetworkListManager** manager, HRESULT* co_init) {
  *manager = nullptr;
  *co_init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(*co_init) && *co_init != RPC_E_CHANGED_MODE) return *co_init;
  HRESULT hr = CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                                reinterpret_cast<void**>(manager));
  if (FAILED(hr)) {
    if (*manager) (*manager)->Release();
    *manager = nullptr;
    if (*co_init >= 0) CoUninitialize();
    *co_init = RPC_E_SYS_CALL_FAILED;  // the caller has nothing to undo
  }
  return hr;
}

// --- TykWinNLMNetwork ---

TykWinNLMNetwork::TykWinNLMNetwork(std::shared_ptr<tyk::log::ILogger> logger)
    : logging_base(std::move(logger), kNetworkTag) {}

void TykWinNLMNetwork::Reset() {
  network_id = GUID_NULL;
  name.clear();
  description.clear();
  domain_type = 0;
  network_class = 1;
  connectivity = 0;
  category = 255;
  time_created_low = time_created_high = time_connected_low = time_connected_high = 0;
  adapter_id = GUID_NULL;
  connections.clear();
  is_connected = false;
  is_connected_to_internet = false;
}

HRESULT TykWinNLMNetwork::InitFromInterface(INetwork* network) {
  Reset();
  auto fail = [&](const char* text, HRESULT hr) {
    logger()->log(5, &tag(), text, hr);
    return hr;
  };
  if (!network) {
    logger()->log(5, &tag(), "TykWinNLMNetwork.InitFromInterface.Check.fail pNetwork is NULL");
    return E_INVALIDARG;
  }
  HRESULT hr = network->GetNetworkId(&network_id);
  if (FAILED(hr)) {
    network_id = GUID_NULL;
    return fail("TykWinNLMNetwork.InitFromInterface.GetNetworkId.fail [hr:0x%x]", hr);
  }
  if (FAILED(hr = read_text([&](BSTR* t) { return network->GetName(t); }, name)))
    return fail("TykWinNLMNetwork.InitFromInterface.GetName.fail [hr:0x%x]", hr);
  if (FAILED(hr = read_text([&](BSTR* t) { return network->GetDescription(t); }, description)))
    return fail("TykWinNLMNetwork.InitFromInterface.GetDescription.fail [hr:0x%x]", hr);
  NLM_DOMAIN_TYPE domain = NLM_DOMAIN_TYPE_NON_DOMAIN_NETWORK;
  if (FAILED(hr = network->GetDomainType(&domain)))
    return fail("TykWinNLMNetwork.InitFromInterface.GetDomainType.fail [hr:0x%x]", hr);
  domain_type = static_cast<DWORD>(domain);

  released<IPropertyBag> bag;
  hr = network->QueryInterface(IID_IPropertyBag, reinterpret_cast<void**>(&bag.p));
  if (hr != S_OK) return fail("TykWinNLMNetwork.InitFromInterface.QueryInterface.IID_IPropertyBag.fail [hr:0x%x]", hr);
  if (!bag.p) {
    logger()->log(5, &tag(), "TykWinNLMNetwork.InitFromInterface.Check.fail pBag is NULL");
    return E_INVALIDARG;
  }
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_UINT;
  hr = bag.p->Read(L"NA_NetworkClass", &value, nullptr);
  if (FAILED(hr)) logger()->log(5, &tag(), "TykWinNLMNetwork.InitFromInterface.Read.NA_NetworkClass.fail [hr:0x%x]", hr);
  else network_class = value.uintVal;
  VariantClear(&value);

  NLM_CONNECTIVITY flags = NLM_CONNECTIVITY_DISCONNECTED;
  if (FAILED(hr = network->GetConnectivity(&flags)))
    return fail("TykWinNLMNetwork.InitFromInterface.GetConnectivity.fail [hr:0x%x]", hr);
  connectivity = static_cast<DWORD>(flags);
  NLM_NETWORK_CATEGORY kind = NLM_NETWORK_CATEGORY_PUBLIC;
  if (FAILED(hr = network->GetCategory(&kind))) {
    category = 255;
    return fail("TykWinNLMNetwork.InitFromInterface.GetCategory.fail [hr:0x%x]", hr);
  }
  category = static_cast<DWORD>(kind);
  VARIANT_BOOL flag = VARIANT_FALSE;
  if (FAILED(hr = network->get_IsConnected(&flag)))
    return fail("TykWinNLMNetwork.InitFromInterface.get_IsConnected.fail [hr:0x%x]", hr);
  is_connected = flag == VARIANT_TRUE;
  flag = VARIANT_FALSE;
  if (FAILED(hr = network->get_IsConnectedToInternet(&flag)))
    return fail("TykWinNLMNetwork.InitFromInterface.get_IsConnectedToInternet.fail [hr:0x%x]", hr);
  is_connected_to_internet = flag == VARIANT_TRUE;

  connections.clear();
  released<IEnumNetworkConnections> list;
  hr = network->GetNetworkConnections(&list.p);
  if (hr != S_OK) return fail("TykWinNLMNetwork.InitFromInterface.GetNetworkConnections.fail [hr:0x%x]", hr);
  while (list.p) {
    released<INetworkConnection> one;
    ULONG fetched = 0;
    const HRESULT next = list.p->Next(1, &one.p, &fetched);
    if (fetched == 0 || !one.p) break;
    TykWinNLMConnection c{};
    if (FAILED(hr = fill_connection(c, one.p))) {
      Reset();
      return fail("TykWinNLMNetwork.InitFromInterface.InitFromInterface.fail [hr:0x%x]", hr);
    }
    try {
      connections.push_back(c);
    } catch (const std::bad_alloc&) {
      Reset();
      return fail("TykWinNLMNetwork.InitFromInterface.Connection.Push.exception [hr:0x%x]", E_OUTOFMEMORY);
    }
    if (FAILED(next)) break;
  }

  hr = network->GetTimeCreatedAndConnected(&time_created_low, &time_created_high, &time_connected_low,
                                           &time_connected_high);
  if (hr != S_OK) return fail("TykWinNLMNetwork.InitFromInterface.GetTimeCreatedAndConnected.fail [hr:0x%x]", hr);

  adapter_id = GUID_NULL;
  if (!connections.empty()) {
    adapter_id = connections.front().adapter_id;
    for (const auto& c : connections)
      if (c.connectivity == connectivity) {
        adapter_id = c.adapter_id;
        break;
      }
  }
  return S_OK;
}

HRESULT TykWinNLMNetwork::SetNetworkCategory(DWORD new_category) {
  if (new_category == 255) {
    logger()->log(5, &tag(), "TykWinNLMNetwork.SetNetworkCategory.Check.fail the undefined category (255) cannot be set");
    return RPC_E_INVALID_PARAMETER;
  }
  if (network_id == GUID_NULL) {
    logger()->log(5, &tag(), "TykWinNLMNetwork.SetNetworkCategory.Check.fail m_NetID is GUID_NULL");
    return RPC_E_INVALID_PARAMETER;
  }
  opened_nlm nlm;
  HRESULT hr = OpenNLM(&nlm.manager, &nlm.co_init);
  if (FAILED(hr)) {
    logger()->log(5, &tag(), "TykWinNLMNetwork.SetNetworkCategory.OpenNLM.fail [hr:0x%x]", hr);
    return hr;
  }
  released<INetwork> network;
  if (FAILED(hr = nlm.manager->GetNetwork(network_id, &network.p))) {
    logger()->log(5, &tag(), "TykWinNLMNetwork.SetNetworkCategory.GetNetwork.fail [hr:0x%x]", hr);
    return hr;
  }
  if (FAILED(hr = network.p->SetCategory(static_cast<NLM_NETWORK_CATEGORY>(new_category)))) {
    logger()->log(5, &tag(), "TykWinNLMNetwork.SetNetworkCategory.SetCategory.fail [hr:0x%x]", hr);
    return hr;
  }
  category = new_category;
  return hr;
}

HRESULT TykWinNLMNetwork::SetNetName(const wchar_t* new_name) {
  if (!new_name) {
    logger()->log(5, &tag(), "TykWinNLMNetwork.SetNetName.Check.fail newName is NULL");
    return RPC_E_INVALID_PARAMETER;
  }
  if (network_id == GUID_NULL) {
    logger()->log(5, &tag(), "TykWinNLMNetwork.SetNetName.Check.fail m_NetID is GUID_NULL");
    return RPC_E_INVALID_PARAMETER;
  }
  opened_nlm nlm;
  HRESULT hr = OpenNLM(&nlm.manager, &nlm.co_init);
  if (FAILED(hr)) {
    logger()->log(5, &tag(), "TykWinNLMNetwork.SetNetName.OpenNLM.fail [hr:0x%x]", hr);
    return hr;
  }
  released<INetwork> network;
  if (FAILED(hr = nlm.manager->GetNetwork(network_id, &network.p))) {
    logger()->log(5, &tag(), "TykWinNLMNetwork.SetNetName.GetNetwork.fail [hr:0x%x]", hr);
    return hr;
  }
  BSTR text = SysAllocString(new_name);
  if (!text) throw std::bad_alloc();
  hr = network.p->SetName(text);
  SysFreeString(text);
  if (FAILED(hr)) {
    logger()->log(5, &tag(), "TykWinNLMNetwork.SetNetName.SetName.fail [hr:0x%x]", hr);
    return hr;
  }
  name = new_name;
  return hr;
}

void TykWinNLMNetwork::ToText(std::wstring& out) const {
  static const struct {
    DWORD flag;
    const wchar_t* word;
  } kWords[] = {{0x1, L"NoIPv4Traffic"}, {0x2, L"NoIPv6Traffic"}, {0x10, L"HasIPv4Subnet"},
                {0x20, L"IPv4LocalNet"}, {0x40, L"IPv4Internet"},  {0x100, L"HasIPv6Subnet"},
                {0x200, L"IPv6LocalNet"}, {0x400, L"IPv6Internet"}};
  auto line = [&](const wchar_t* key, const std::wstring& value) {
    out += L"   ";
    out += key;
    out += L": ";
    out += value;
    out += L'\n';
  };
  auto category_word = [&](const wchar_t* other) -> const wchar_t* {
    switch (category) {
      case 0: return L"Public";
      case 1: return L"Private";
      case 2: return L"Domain";
      default: return other;
    }
  };
  out += L"Network:\n";
  line(L"Name", name);
  line(L"Description", description);
  line(L"Guid", guid_to_upper_text(network_id));
  line(L"Category", category_word(L"Undef"));
  line(L"CategoryDesc", category_word(L"Unknown"));
  static const wchar_t* const kDomains[] = {L"NoDomain", L"DomainNotAuthenticated", L"AuthenticatedDomain"};
  if (domain_type <= 2) line(L"DomainType", kDomains[domain_type]);
  static const wchar_t* const kClasses[] = {L"Identifying", L"Identified", L"Unidentified"};
  line(L"Class", network_class >= 1 && network_class <= 3 ? kClasses[network_class - 1] : L"Undef");
  std::vector<const wchar_t*> words;
  if (connectivity == 0) words.push_back(L"None");
  for (const auto& w : kWords)
    if (connectivity & w.flag) words.push_back(w.word);
  if (words.size() == 1) {
    line(L"Connectivity", words.front());
  } else {
    out += L"   Connectivity:\n";
    for (const wchar_t* w : words) {
      out += L"      ";
      out += w;
      out += L'\n';
    }
  }
  line(L"AdapterGuid", guid_to_upper_text(adapter_id));
}

// --- TykWinNLMManager ---

TykWinNLMManager::TykWinNLMManager(std::shared_ptr<tyk::log::ILogger> logger)
    : logging_base(std::move(logger), kManagerTag) {}

HRESULT TykWinNLMManager::ListNetworks(std::vector<TykWinNLMNetwork>& out, bool connected_only) {
  out.clear();
  opened_nlm nlm;
  HRESULT hr = OpenNLM(&nlm.manager, &nlm.co_init);
  if (FAILED(hr)) {
    logger()->log(5, &tag(), "TykWinNLMManager.ListNetworks.OpenNLM.fail [hr:0x%x]", hr);
    return hr;
  }
  released<IEnumNetworks> list;
  hr = nlm.manager->GetNetworks(connected_only ? NLM_ENUM_NETWORK_CONNECTED : NLM_ENUM_NETWORK_ALL, &list.p);
  if (FAILED(hr)) {
    logger()->log(5, &tag(), "TykWinNLMManager.ListNetworks.GetNetworks.fail [hr:0x%x]", hr);
    return hr;
  }
  constexpr ULONG kBatch = 10;
  for (;;) {
    INetwork* batch[kBatch] = {};
    ULONG fetched = 0;
    hr = list.p->Next(kBatch, batch, &fetched);
    if (FAILED(hr)) {
      logger()->log(5, &tag(), "TykWinNLMManager.ListNetworks.Next.fail [hr:0x%x]", hr);
      return hr;
    }
    if (fetched == 0) break;
    HRESULT failed = S_OK;
    for (ULONG i = 0; i < fetched; ++i) {
      if (SUCCEEDED(failed)) {
        TykWinNLMNetwork snapshot(logger());
        failed = snapshot.InitFromInterface(batch[i]);
        if (SUCCEEDED(failed)) out.push_back(std::move(snapshot));
      }
      batch[i]->Release();
    }
    if (FAILED(failed)) {
      logger()->log(5, &tag(), "TykWinNLMManager.ListNetworks.InitFromInterface.fail [hr:0x%x]", failed);
      return failed;
    }
  }
  return hr;
}

HRESULT TykWinNLMManager::GetNetwork(TykWinNLMNetwork& out, const GUID& network_id) {
  opened_nlm nlm;
  HRESULT hr = OpenNLM(&nlm.manager, &nlm.co_init);
  if (FAILED(hr)) {
    logger()->log(5, &tag(), "TykWinNLMManager.GetNetwork.OpenNLM.fail [hr:0x%x]", hr);
    return hr;
  }
  released<INetwork> network;
  if (FAILED(hr = nlm.manager->GetNetwork(network_id, &network.p))) {
    logger()->log(5, &tag(), "TykWinNLMManager.GetNetwork.GetNetwork.fail [hr:0x%x]", hr);
    return hr;
  }
  TykWinNLMNetwork snapshot(logger());
  if (FAILED(hr = snapshot.InitFromInterface(network.p))) {
    logger()->log(5, &tag(), "TykWinNLMManager.GetNetwork.InitFromInterface.fail [hr:0x%x]", hr);
    return hr;
  }
  out = std::move(snapshot);
  return hr;
}
