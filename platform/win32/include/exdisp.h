// The shell's window list (ShellWindows).
#pragma once
#include "oaidl.h"

DEFINE_GUID(CLSID_ShellWindows, 0x9BA05972, 0xF6A8, 0x11CF, 0xA4, 0x42, 0x00, 0xA0, 0xC9, 0x0A, 0x8F, 0x39);
DEFINE_GUID(IID_IShellWindows, 0x85CB6900, 0x4D95, 0x11CF, 0x96, 0x0C, 0x00, 0x80, 0xC7, 0xF4, 0xEE, 0x85);

enum ShellWindowTypeConstants {
  SWC_EXPLORER = 0x0,
  SWC_BROWSER = 0x1,
  SWC_3RDPARTY = 0x2,
  SWC_CALLBACK = 0x4,
  SWC_DESKTOP = 0x8
};
enum ShellWindowFindWindowOptions {
  SWFO_NEEDDISPATCH = 0x1,
  SWFO_INCLUDEPENDING = 0x2,
  SWFO_COOKIEPASSED = 0x4
};

struct IShellWindows : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* Count) = 0;
  virtual HRESULT STDMETHODCALLTYPE Item(VARIANT index, IDispatch** Folder) = 0;
  virtual HRESULT STDMETHODCALLTYPE _NewEnum(IUnknown** ppunk) = 0;
  virtual HRESULT STDMETHODCALLTYPE Register(IDispatch* pid, LONG hwnd, int swClass, LONG* plCookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE RegisterPending(LONG lThreadId, VARIANT* pvarloc, VARIANT* pvarlocRoot,
                                                    int swClass, LONG* plCookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE Revoke(LONG lCookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnNavigate(LONG lCookie, VARIANT* pvarLoc) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnActivated(LONG lCookie, VARIANT_BOOL fActive) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindWindowSW(VARIANT* pvarLoc, VARIANT* pvarLocRoot, int swClass, LONG* phwnd,
                                                 int swfwOptions, IDispatch** ppdispOut) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnCreated(LONG lCookie, IUnknown* punk) = 0;
  virtual HRESULT STDMETHODCALLTYPE ProcessAttachDetach(VARIANT_BOOL fAttach) = 0;
};
