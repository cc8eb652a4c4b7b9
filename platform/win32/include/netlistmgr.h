// The Network List Manager: the networks Windows has identified, their connections, and
// the connection points through which it reports their changes.
#pragma once
#include "windows.h"
#include "oaidl.h"
#include "ocidl.h"

// Bit flags that combine. The IPv6 bits are the IPv4 ones shifted left by four (0x10→0x100,
// 0x40→0x400), and the low bits 0x1 and 0x2 are the NOTRAFFIC states per family. For example,
// 0x440 is 0x40 | 0x400, internet over both families, and 0x21 is an IPv4 local network plus IPv6
// with no traffic. DISCONNECTED is 0 and has no bit of its own, so test it by equality, not by
// masking.
typedef enum NLM_CONNECTIVITY {
  NLM_CONNECTIVITY_DISCONNECTED = 0,
  NLM_CONNECTIVITY_IPV4_NOTRAFFIC = 0x1,
  NLM_CONNECTIVITY_IPV6_NOTRAFFIC = 0x2,
  NLM_CONNECTIVITY_IPV4_SUBNET = 0x10,
  NLM_CONNECTIVITY_IPV4_LOCALNETWORK = 0x20,
  NLM_CONNECTIVITY_IPV4_INTERNET = 0x40,
  NLM_CONNECTIVITY_IPV6_SUBNET = 0x100,
  NLM_CONNECTIVITY_IPV6_LOCALNETWORK = 0x200,
  NLM_CONNECTIVITY_IPV6_INTERNET = 0x400
} NLM_CONNECTIVITY;

// Plain values, not flags: compare with ==. DOMAIN_AUTHENTICATED here and
// NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED below are both 2 but belong to different enums.
typedef enum NLM_DOMAIN_TYPE {
  NLM_DOMAIN_TYPE_NON_DOMAIN_NETWORK = 0,
  NLM_DOMAIN_TYPE_DOMAIN_NETWORK = 1,
  NLM_DOMAIN_TYPE_DOMAIN_AUTHENTICATED = 2
} NLM_DOMAIN_TYPE;

// ALL is CONNECTED | DISCONNECTED (0x1 | 0x2 = 0x3), so a caller can pass either bit alone or both
// as GetNetworks' Flags.
typedef enum NLM_ENUM_NETWORK {
  NLM_ENUM_NETWORK_CONNECTED = 0x1,
  NLM_ENUM_NETWORK_DISCONNECTED = 0x2,
  NLM_ENUM_NETWORK_ALL = 0x3
} NLM_ENUM_NETWORK;

typedef enum NLM_NETWORK_CATEGORY {
  NLM_NETWORK_CATEGORY_PUBLIC = 0,
  NLM_NETWORK_CATEGORY_PRIVATE = 1,
  NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED = 2
} NLM_NETWORK_CATEGORY;

// One bit per kind of change, so a single NetworkPropertyChanged call can report several at once,
// e.g. 0x5 for a connection change together with a rename.
typedef enum NLM_NETWORK_PROPERTY_CHANGE {
  NLM_NETWORK_PROPERTY_CHANGE_CONNECTION = 0x1,
  NLM_NETWORK_PROPERTY_CHANGE_DESCRIPTION = 0x2,
  NLM_NETWORK_PROPERTY_CHANGE_NAME = 0x4,
  NLM_NETWORK_PROPERTY_CHANGE_ICON = 0x8,
  NLM_NETWORK_PROPERTY_CHANGE_CATEGORY_VALUE = 0x10
} NLM_NETWORK_PROPERTY_CHANGE;

// Only one bit is defined; NetworkConnectionPropertyChanged carries it in its flags.
typedef enum NLM_CONNECTION_PROPERTY_CHANGE {
  NLM_CONNECTION_PROPERTY_CHANGE_AUTHENTICATION = 0x1
} NLM_CONNECTION_PROPERTY_CHANGE;

// CoCreateInstance with this class id and IID_INetworkListManager yields the manager. The other
// ids name the interfaces reached from it and the event sinks clients advise on its connection
// points.
DEFINE_GUID(CLSID_NetworkListManager, 0xDCB00C01, 0x570F, 0x4A9B, 0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B);
DEFINE_GUID(IID_INetworkListManager, 0xDCB00000, 0x570F, 0x4A9B, 0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B);
DEFINE_GUID(IID_INetworkListManagerEvents, 0xDCB00001, 0x570F, 0x4A9B, 0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B);
DEFINE_GUID(IID_INetwork, 0xDCB00002, 0x570F, 0x4A9B, 0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B);
DEFINE_GUID(IID_IEnumNetworks, 0xDCB00003, 0x570F, 0x4A9B, 0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B);
DEFINE_GUID(IID_INetworkEvents, 0xDCB00004, 0x570F, 0x4A9B, 0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B);
DEFINE_GUID(IID_INetworkConnection, 0xDCB00005, 0x570F, 0x4A9B, 0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B);
DEFINE_GUID(IID_IEnumNetworkConnections, 0xDCB00006, 0x570F, 0x4A9B, 0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B);
DEFINE_GUID(IID_INetworkConnectionEvents, 0xDCB00007, 0x570F, 0x4A9B, 0x8D, 0x69, 0x19, 0x9F, 0xDB, 0xA5, 0x72, 0x3B);

// Declared ahead so the manager's methods can name these types before their definitions below.
struct INetwork;
struct INetworkConnection;
struct IEnumNetworks;
struct IEnumNetworkConnections;

// The base is IDispatch, so the vtable holds IUnknown's three and IDispatch's four methods before
// GetNetworks. Binary callers index by that order, so methods here must not be reordered or
// inserted.
struct INetworkListManager : public IDispatch {
  // Flags picks connected networks, disconnected ones or both (NLM_ENUM_NETWORK_ALL).
  virtual HRESULT STDMETHODCALLTYPE GetNetworks(NLM_ENUM_NETWORK Flags, IEnumNetworks** ppEnumNetwork) = 0;
  // An id the manager does not know: E_UNEXPECTED.
  virtual HRESULT STDMETHODCALLTYPE GetNetwork(GUID gdNetworkId, INetwork** ppNetwork) = 0;
  // Connections of all networks. The network's own GetNetworkConnections narrows this to one
  // network.
  virtual HRESULT STDMETHODCALLTYPE GetNetworkConnections(IEnumNetworkConnections** ppEnum) = 0;
  // Looks a connection up by the GUID that INetworkConnection::GetConnectionId and the connection
  // events report.
  virtual HRESULT STDMETHODCALLTYPE GetNetworkConnection(GUID gdNetworkConnectionId,
                                                         INetworkConnection** ppNetworkConnection) = 0;
  // VARIANT_BOOL results are VARIANT_TRUE (-1) or VARIANT_FALSE (0). Test them against
  // VARIANT_FALSE, since a comparison with TRUE (1) never matches.
  virtual HRESULT STDMETHODCALLTYPE get_IsConnectedToInternet(VARIANT_BOOL* pbIsConnected) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsConnected(VARIANT_BOOL* pbIsConnected) = 0;
  // The result is an OR of NLM_CONNECTIVITY bits, as traced in the example at the enum.
  virtual HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY* pConnectivity) = 0;
};

// One identified network. Strings go in and out as BSTRs; the caller frees those it receives with
// SysFreeString.
struct INetwork : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE GetName(BSTR* pszNetworkName) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetName(BSTR szNetworkNewName) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDescription(BSTR* pszDescription) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetDescription(BSTR szDescription) = 0;
  // The GUID that the manager's GetNetwork accepts and that INetworkEvents passes as networkId.
  virtual HRESULT STDMETHODCALLTYPE GetNetworkId(GUID* pgdGuidNetworkId) = 0;
  // Use == against NLM_DOMAIN_TYPE; these values are not flags.
  virtual HRESULT STDMETHODCALLTYPE GetDomainType(NLM_DOMAIN_TYPE* pNetworkType) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetNetworkConnections(IEnumNetworkConnections** ppEnumNetworkConnection) = 0;
  // Creation and last connection times, FILETIME halves in local time.
  virtual HRESULT STDMETHODCALLTYPE GetTimeCreatedAndConnected(DWORD* pdwLowDateTimeCreated,
                                                               DWORD* pdwHighDateTimeCreated,
                                                               DWORD* pdwLowDateTimeConnected,
                                                               DWORD* pdwHighDateTimeConnected) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsConnectedToInternet(VARIANT_BOOL* pbIsConnected) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsConnected(VARIANT_BOOL* pbIsConnected) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY* pConnectivity) = 0;
  // The category is a separate enum from the domain type above, even though both use the value 2
  // for domain-authenticated.
  virtual HRESULT STDMETHODCALLTYPE GetCategory(NLM_NETWORK_CATEGORY* pCategory) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetCategory(NLM_NETWORK_CATEGORY NewCategory) = 0;
};

// Next hands out at most celt networks: S_OK when it filled all, S_FALSE when fewer.
struct IEnumNetworks : public IDispatch {
  // The same sequence wrapped in VARIANTs, for automation clients that cannot call Next directly.
  virtual HRESULT STDMETHODCALLTYPE get__NewEnum(IEnumVARIANT** ppEnumVar) = 0;
  // rgelt needs room for celt pointers. Each pointer handed out is the caller's to Release, and
  // pceltFetched tells how many slots were filled.
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, INetwork** rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumNetworks** ppEnumNetwork) = 0;
};

// One connection of a network. GetNetwork leads back to the network it belongs to, and
// GetAdapterId names the network adapter behind it.
struct INetworkConnection : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE GetNetwork(INetwork** ppNetwork) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsConnectedToInternet(VARIANT_BOOL* pbIsConnected) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsConnected(VARIANT_BOOL* pbIsConnected) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY* pConnectivity) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetConnectionId(GUID* pgdConnectionId) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAdapterId(GUID* pgdAdapterId) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDomainType(NLM_DOMAIN_TYPE* pDomainType) = 0;
};

// Enumerates connections with the same Next, Skip, Reset and Clone contract as IEnumNetworks.
struct IEnumNetworkConnections : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get__NewEnum(IEnumVARIANT** ppEnumVar) = 0;
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, INetworkConnection** rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumNetworkConnections** ppEnumNetwork) = 0;
};

// Sinks a client advises on the manager's connection points.
struct INetworkEvents : public IUnknown {
  // networkId matches INetwork::GetNetworkId, so a sink can fetch the network from the manager's
  // GetNetwork. A NetworkDeleted id may no longer resolve there.
  virtual HRESULT STDMETHODCALLTYPE NetworkAdded(GUID networkId) = 0;
  virtual HRESULT STDMETHODCALLTYPE NetworkDeleted(GUID networkId) = 0;
  // newConnectivity holds the full new bit set, not just the bits that changed.
  virtual HRESULT STDMETHODCALLTYPE NetworkConnectivityChanged(GUID networkId, NLM_CONNECTIVITY newConnectivity) = 0;
  virtual HRESULT STDMETHODCALLTYPE NetworkPropertyChanged(GUID networkId, NLM_NETWORK_PROPERTY_CHANGE flags) = 0;
};

struct INetworkConnectionEvents : public IUnknown {
  // connectionId matches INetworkConnection::GetConnectionId. The connectivity value carries
  // NLM_CONNECTIVITY bits, as in the network events.
  virtual HRESULT STDMETHODCALLTYPE NetworkConnectionConnectivityChanged(GUID connectionId,
                                                                         NLM_CONNECTIVITY newConnectivity) = 0;
  virtual HRESULT STDMETHODCALLTYPE NetworkConnectionPropertyChanged(GUID connectionId,
                                                                     NLM_CONNECTION_PROPERTY_CHANGE flags) = 0;
};
