// Shell browser and view interfaces, as far as a client walks from the desktop window
// to its view's automation object.
#pragma once
#include "oaidl.h"

// These types are only declared or given minimal layouts, because the interfaces below take them
// only by pointer or as small value structs.
struct IStream;
struct tagMSG;
typedef struct tagMSG MSG;
typedef struct _ITEMIDLIST ITEMIDLIST;
typedef const ITEMIDLIST* PCUIDLIST_RELATIVE;
typedef const ITEMIDLIST* PCUITEMID_CHILD;
// Six LONGs passed by pointer to InsertMenusSB; the array length is part of the layout shared with
// the component, so it must not change.
typedef struct _OLEMENUGROUPWIDTHS { LONG width[6]; } OLEMENUGROUPWIDTHS, *LPOLEMENUGROUPWIDTHS;
typedef HGLOBAL HOLEMENU;
typedef struct _TBBUTTONSB TBBUTTONSB, *LPTBBUTTONSB;
// Two UINTs handed to CreateViewWindow through a pointer and filled in by GetCurrentInfo.
typedef struct _FOLDERSETTINGS { UINT ViewMode; UINT fFlags; } FOLDERSETTINGS, *LPFOLDERSETTINGS;
typedef const FOLDERSETTINGS* LPCFOLDERSETTINGS;
// The callback that AddPropertySheetPages invokes; its CALLBACK calling convention must match the
// caller's.
typedef BOOL(CALLBACK* LPFNSVADDPROPSHEETPAGE)(void*, LPARAM);
typedef UINT SVSIF;

DEFINE_GUID(IID_IOleWindow, 0x00000114, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IShellBrowser, 0x000214E2, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IShellView, 0x000214E3, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(SID_STopLevelBrowser, 0x4C96BE40, 0x915C, 0x11CF, 0x99, 0xD3, 0x00, 0xAA, 0x00, 0x4A, 0xE8, 0x37);

// The low four bits (SVGIO_TYPE_MASK) select one of the four kinds, and SVGIO_FLAG_VIEWORDER is a
// high bit OR'ed on top. For example, SVGIO_SELECTION | SVGIO_FLAG_VIEWORDER is 0x80000001, and
// masking it with 0xf gives back 1.
enum _SVGIO {
  SVGIO_BACKGROUND = 0,
  SVGIO_SELECTION = 0x1,
  SVGIO_ALLVIEW = 0x2,
  SVGIO_CHECKED = 0x3,
  SVGIO_TYPE_MASK = 0xf,
  SVGIO_FLAG_VIEWORDER = 0x80000000
};

// Declared ahead of its definition because IShellBrowser's QueryActiveShellView and
// OnViewWindowActive name it first.
struct IShellView;

// Its two methods follow IUnknown's three slots, so both IShellBrowser and IShellView begin their
// own methods at the sixth entry.
struct IOleWindow : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetWindow(HWND* phwnd) = 0;
  virtual HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL fEnterMode) = 0;
};

// From a browser, QueryActiveShellView gives the current IShellView, and that view's GetItemObject
// then yields an automation interface. Slot order rules apply here as they do for the dispatch
// interfaces.
struct IShellBrowser : public IOleWindow {
  virtual HRESULT STDMETHODCALLTYPE InsertMenusSB(HMENU hmenuShared, LPOLEMENUGROUPWIDTHS lpMenuWidths) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetMenuSB(HMENU hmenuShared, HOLEMENU holemenuRes, HWND hwndActiveObject) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveMenusSB(HMENU hmenuShared) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetStatusTextSB(LPCWSTR pszStatusText) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnableModelessSB(BOOL fEnable) = 0;
  virtual HRESULT STDMETHODCALLTYPE TranslateAcceleratorSB(MSG* pmsg, WORD wID) = 0;
  virtual HRESULT STDMETHODCALLTYPE BrowseObject(PCUIDLIST_RELATIVE pidl, UINT wFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetViewStateStream(DWORD grfMode, IStream** ppStrm) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetControlWindow(UINT id, HWND* phwnd) = 0;
  virtual HRESULT STDMETHODCALLTYPE SendControlMsg(UINT id, UINT uMsg, WPARAM wParam, LPARAM lParam,
                                                   LRESULT* pret) = 0;
  // On success the caller owns the returned view reference and must Release it.
  virtual HRESULT STDMETHODCALLTYPE QueryActiveShellView(IShellView** ppshv) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnViewWindowActive(IShellView* pshv) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetToolbarItems(LPTBBUTTONSB lpButtons, UINT nButtons, UINT uFlags) = 0;
};

struct IShellView : public IOleWindow {
  virtual HRESULT STDMETHODCALLTYPE TranslateAccelerator(MSG* pmsg) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnableModeless(BOOL fEnable) = 0;
  virtual HRESULT STDMETHODCALLTYPE UIActivate(UINT uState) = 0;
  virtual HRESULT STDMETHODCALLTYPE Refresh() = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateViewWindow(IShellView* psvPrevious, LPCFOLDERSETTINGS pfs,
                                                     IShellBrowser* psb, RECT* prcView, HWND* phWnd) = 0;
  virtual HRESULT STDMETHODCALLTYPE DestroyViewWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentInfo(LPFOLDERSETTINGS pfs) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddPropertySheetPages(DWORD dwReserved, LPFNSVADDPROPSHEETPAGE pfn,
                                                          LPARAM lparam) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveViewState() = 0;
  virtual HRESULT STDMETHODCALLTYPE SelectItem(PCUITEMID_CHILD pidlItem, SVSIF uFlags) = 0;
  // uItem takes an _SVGIO value and riid names the wanted interface, for example
  // IID_IShellFolderViewDual. The object is written to ppv, and the caller releases it.
  virtual HRESULT STDMETHODCALLTYPE GetItemObject(UINT uItem, REFIID riid, void** ppv) = 0;
};
