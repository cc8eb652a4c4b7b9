// The media radio manager (the Bluetooth one, {AFD198AC-...}): radio instances with
// their software and hardware switch states, and a connection point for
// IMediaRadioManagerNotifySink. Notifications arrive on a thread of the radio manager,
// never on the thread that made the change. Windows 7 has no such class
// (REGDB_E_CLASSNOTREG).
#pragma once
#include <windows.h>
#include <objbase.h>
#include <oaidl.h>
#include <ocidl.h>

typedef enum _DEVICE_RADIO_STATE {
  DRS_RADIO_ON = 0,
  DRS_SW_RADIO_OFF = 1,
  DRS_HW_RADIO_OFF = 2,
  DRS_SW_HW_RADIO_OFF = 3,
  DRS_HW_RADIO_ON_UNCONTROLLABLE = 4,
  DRS_RADIO_INVALID = 5,
  DRS_HW_RADIO_OFF_UNCONTROLLABLE = 6,
  DRS_RADIO_MAX = DRS_HW_RADIO_OFF_UNCONTROLLABLE
} DEVICE_RADIO_STATE;

typedef enum _SYSTEM_RADIO_STATE { SRS_RADIO_ENABLED = 0, SRS_RADIO_DISABLED = 1 } SYSTEM_RADIO_STATE;

DEFINE_GUID(CLSID_BluetoothRadioManager, 0xAFD198AC, 0x5F30, 0x4E89, 0xA7, 0x89, 0x5D, 0xDF, 0x60, 0xA6, 0x93, 0x66);
DEFINE_GUID(IID_IMediaRadioManager, 0x6CFDCAB5, 0xFC47, 0x42A5, 0x92, 0x41, 0x07, 0x4B, 0x58, 0x83, 0x0E, 0x73);
DEFINE_GUID(IID_IRadioInstanceCollection, 0xE5791FAE, 0x5665, 0x4E0C, 0x95, 0xBE, 0x5F, 0xDE, 0x31, 0x64, 0x41, 0x85);
DEFINE_GUID(IID_IRadioInstance, 0x70AA1C9E, 0xF2B4, 0x4C61, 0x86, 0xD3, 0x6B, 0x9F, 0xB7, 0x5F, 0xD1, 0xA2);
DEFINE_GUID(IID_IMediaRadioManagerNotifySink, 0x89D81F5F, 0xC147, 0x49ED, 0xA1, 0x1C, 0x77, 0xB2, 0x0C, 0x31, 0xE7, 0xC9);

struct IRadioInstance : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetRadioManagerSignature(GUID* pguidSignature) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetInstanceSignature(BSTR* pbstrId) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFriendlyName(LCID lcid, BSTR* pbstrName) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRadioState(DEVICE_RADIO_STATE* pRadioState) = 0;
  // DRS_RADIO_ON or DRS_SW_RADIO_OFF (the software switch); E_INVALIDARG otherwise.
  virtual HRESULT STDMETHODCALLTYPE SetRadioState(DEVICE_RADIO_STATE radioState, UINT32 uTimeoutSec) = 0;
  virtual BOOL STDMETHODCALLTYPE IsMultiComm() = 0;
  virtual BOOL STDMETHODCALLTYPE IsAssociatingDevice() = 0;
};

struct IRadioInstanceCollection : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetCount(UINT32* pcInstance) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 uIndex, IRadioInstance** ppRadioInstance) = 0;
};

struct IMediaRadioManager : public IUnknown {
  // The radios whose adapters run now (a snapshot; each instance reads and switches
  // the machine's radio when asked).
  virtual HRESULT STDMETHODCALLTYPE GetRadioInstances(IRadioInstanceCollection** ppCollection) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnSystemRadioStateChange(SYSTEM_RADIO_STATE sysRadioState,
                                                             UINT32 uTimeoutSec) = 0;
};

struct IMediaRadioManagerNotifySink : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE OnInstanceAdd(IRadioInstance* pRadioInstance) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnInstanceRemove(BSTR bstrRadioInstanceId) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnInstanceRadioChange(BSTR bstrRadioInstanceId, DEVICE_RADIO_STATE radioState) = 0;
};
