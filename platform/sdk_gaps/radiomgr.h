// radiomgr.h, the media radio manager's interfaces, which mingw-w64 does not ship. Written
// from Windows's documentation of the header (its enumerations, and the interfaces with
// their methods in vtable order); the interface identifiers are declared as a MIDL-built
// header declares them, without values, which the check (syntax only) does not need.
// The documentation names no class of a radio manager: a program brings its own CLSID.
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

EXTERN_C const IID IID_IMediaRadioManager;
EXTERN_C const IID IID_IRadioInstanceCollection;
EXTERN_C const IID IID_IRadioInstance;
EXTERN_C const IID IID_IMediaRadioManagerNotifySink;

struct IRadioInstance;
struct IRadioInstanceCollection;

struct IMediaRadioManager : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetRadioInstances(IRadioInstanceCollection** ppCollection) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnSystemRadioStateChange(SYSTEM_RADIO_STATE sysRadioState, UINT32 uTimeoutSec) = 0;
};

struct IRadioInstanceCollection : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetCount(UINT32* pcInstance) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 uIndex, IRadioInstance** ppRadioInstance) = 0;
};

struct IRadioInstance : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetRadioManagerSignature(GUID* pguidSignature) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetInstanceSignature(BSTR* pbstrId) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFriendlyName(LCID lcid, BSTR* pbstrName) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRadioState(DEVICE_RADIO_STATE* pRadioState) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetRadioState(DEVICE_RADIO_STATE radioState, UINT32 uTimeoutSec) = 0;
  virtual BOOL STDMETHODCALLTYPE IsMultiComm() = 0;
  virtual BOOL STDMETHODCALLTYPE IsAssociatingDevice() = 0;
};

struct IMediaRadioManagerNotifySink : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE OnInstanceAdd(IRadioInstance* pRadioInstance) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnInstanceRemove(BSTR bstrRadioInstanceId) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnInstanceRadioChange(BSTR bstrRadioInstanceId, DEVICE_RADIO_STATE radioState) = 0;
};
