// The Network Connections manager: one connection per network adapter of the machine
// (its name is the value "Name" of the adapter's key Connection under
// HKLM\SYSTEM\CurrentControlSet\Control\Network\{4D36E972-...}\{id}). Connect
// enables a disabled adapter and Disconnect disables it, as the Network Connections
// folder does for LAN and wireless connections.
#pragma once
#include "windows.h"
#include "objbase.h"

DEFINE_GUID(CLSID_ConnectionManager, 0xBA126AD1, 0x2166, 0x11D1, 0xB1, 0xD0, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E);
DEFINE_GUID(CLSID_LanConnection, 0xBA126ADB, 0x2166, 0x11D1, 0xB1, 0xD0, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E);
DEFINE_GUID(IID_INetConnectionManager, 0xC08956A2, 0x1CD3, 0x11D1, 0xB1, 0xC5, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E);
DEFINE_GUID(IID_IEnumNetConnection, 0xC08956A0, 0x1CD3, 0x11D1, 0xB1, 0xC5, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E);
DEFINE_GUID(IID_INetConnection, 0xC08956A1, 0x1CD3, 0x11D1, 0xB1, 0xC5, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E);

typedef enum tagNETCONMGR_ENUM_FLAGS { NCME_DEFAULT = 0x0, NCME_HIDDEN = 0x1 } NETCONMGR_ENUM_FLAGS;

typedef enum tagNETCON_CHARACTERISTIC_FLAGS {
  NCCF_NONE = 0x0,
  NCCF_ALL_USERS = 0x1,
  NCCF_ALLOW_DUPLICATION = 0x2,
  NCCF_ALLOW_REMOVAL = 0x4,
  NCCF_ALLOW_RENAME = 0x8,
  NCCF_INCOMING_ONLY = 0x20,
  NCCF_OUTGOING_ONLY = 0x40,
  NCCF_BRANDED = 0x80,
  NCCF_SHARED = 0x100,
  NCCF_BRIDGED = 0x200,
  NCCF_FIREWALLED = 0x400,
  NCCF_DEFAULT = 0x800
} NETCON_CHARACTERISTIC_FLAGS;

typedef enum tagNETCON_STATUS {
  NCS_DISCONNECTED = 0,
  NCS_CONNECTING,
  NCS_CONNECTED,
  NCS_DISCONNECTING,
  NCS_HARDWARE_NOT_PRESENT,
  NCS_HARDWARE_DISABLED,
  NCS_HARDWARE_MALFUNCTION,
  NCS_MEDIA_DISCONNECTED,
  NCS_AUTHENTICATING,
  NCS_AUTHENTICATION_SUCCEEDED,
  NCS_AUTHENTICATION_FAILED,
  NCS_INVALID_ADDRESS,
  NCS_CREDENTIALS_REQUIRED
} NETCON_STATUS;

typedef enum tagNETCON_MEDIATYPE {
  NCM_NONE = 0,
  NCM_DIRECT,
  NCM_ISDN,
  NCM_LAN,
  NCM_PHONE,
  NCM_TUNNEL,
  NCM_PPPOE,
  NCM_BRIDGE,
  NCM_SHAREDACCESSHOST_LAN,
  NCM_SHAREDACCESSHOST_RAS
} NETCON_MEDIATYPE;

// Freed with CoTaskMemFree: the two strings, then the record.
typedef struct tagNETCON_PROPERTIES {
  GUID guidId;
  LPWSTR pszwName;
  LPWSTR pszwDeviceName;
  NETCON_STATUS Status;
  NETCON_MEDIATYPE MediaType;
  DWORD dwCharacter;
  CLSID clsidThisObject;
  CLSID clsidUiObject;
} NETCON_PROPERTIES;

struct INetConnection : public IUnknown {
  // Enables the adapter when it is disabled (administrators only: E_ACCESSDENIED).
  virtual HRESULT STDMETHODCALLTYPE Connect() = 0;
  // Disables the adapter (administrators only).
  virtual HRESULT STDMETHODCALLTYPE Disconnect() = 0;
  virtual HRESULT STDMETHODCALLTYPE Delete() = 0;
  virtual HRESULT STDMETHODCALLTYPE Duplicate(LPCWSTR pszwDuplicateName, INetConnection** ppCon) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetProperties(NETCON_PROPERTIES** ppProps) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetUiObjectClassId(CLSID* pclsid) = 0;
  virtual HRESULT STDMETHODCALLTYPE Rename(LPCWSTR pszwNewName) = 0;
};

struct IEnumNetConnection : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, INetConnection** rgelt, ULONG* pceltFetched) = 0;
  virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE Clone(IEnumNetConnection** ppenum) = 0;
};

struct INetConnectionManager : public IUnknown {
  // A snapshot of the connections of the present network adapters.
  virtual HRESULT STDMETHODCALLTYPE EnumConnections(NETCONMGR_ENUM_FLAGS Flags, IEnumNetConnection** ppEnum) = 0;
};
