// The shell's automation objects: a folder view and the shell application.
#pragma once
#include "oaidl.h"

// Folder, FolderItem and FolderItems are only declared, so the view can hand out pointers to them,
// but calling through those pointers needs their full definitions.
struct Folder;
struct FolderItem;
struct FolderItems;

// Each identifier is what a QueryInterface caller passes to obtain the interface of the same name
// below; an identifier must stay paired with its struct.
DEFINE_GUID(IID_IShellFolderViewDual, 0xE7A1AF80, 0x4D96, 0x11CF, 0x96, 0x0C, 0x00, 0x80, 0xC7, 0xF4, 0xEE, 0x85);
DEFINE_GUID(IID_IShellDispatch, 0xD8F015C0, 0xC278, 0x11CE, 0xA4, 0x9E, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00);
DEFINE_GUID(IID_IShellDispatch2, 0xA4C6892C, 0x3BA9, 0x11D2, 0x9D, 0xEA, 0x00, 0xC0, 0x4F, 0xB1, 0x61, 0x62);

// Each method is pure virtual, and its position sets its vtable slot. IUnknown's three and
// IDispatch's four methods come first, so get_Application is the eighth entry. Inserting or
// reordering a method shifts every later slot and breaks calls across the binary boundary.
struct IShellFolderViewDual : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Application(IDispatch** ppid) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Parent(IDispatch** ppid) = 0;
  // Following COM convention, a get_ method with an out pointer is a property getter, and the
  // caller releases the reference it receives.
  virtual HRESULT STDMETHODCALLTYPE get_Folder(Folder** ppid) = 0;
  virtual HRESULT STDMETHODCALLTYPE SelectedItems(FolderItems** ppid) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_FocusedItem(FolderItem** ppid) = 0;
  virtual HRESULT STDMETHODCALLTYPE SelectItem(VARIANT* pvfi, int dwFlags) = 0;
  // The VARIANT coordinates are passed by value and stay owned by the caller. The returned BSTR
  // belongs to the caller, who frees it with SysFreeString.
  virtual HRESULT STDMETHODCALLTYPE PopupItemMenu(FolderItem* pfi, VARIANT vx, VARIANT vy, BSTR* pbs) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Script(IDispatch** ppDisp) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ViewOptions(LONG* plViewOptions) = 0;
};

// Laid out in the same slot order as the view above: IDispatch's methods first, then these in
// declaration order.
struct IShellDispatch : public IDispatch {
  virtual HRESULT STDMETHODCALLTYPE get_Application(IDispatch** ppid) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Parent(IDispatch** ppid) = 0;
  virtual HRESULT STDMETHODCALLTYPE NameSpace(VARIANT vDir, Folder** ppsdf) = 0;
  // The window handle arrives as an automation LONG rather than an HWND, so it is carried in 32
  // bits.
  virtual HRESULT STDMETHODCALLTYPE BrowseForFolder(LONG Hwnd, BSTR Title, LONG Options, VARIANT RootFolder,
                                                    Folder** ppsdf) = 0;
  virtual HRESULT STDMETHODCALLTYPE Windows(IDispatch** ppid) = 0;
  virtual HRESULT STDMETHODCALLTYPE Open(VARIANT vDir) = 0;
  virtual HRESULT STDMETHODCALLTYPE Explore(VARIANT vDir) = 0;
  virtual HRESULT STDMETHODCALLTYPE MinimizeAll() = 0;
  virtual HRESULT STDMETHODCALLTYPE UndoMinimizeALL() = 0;
  virtual HRESULT STDMETHODCALLTYPE FileRun() = 0;
  virtual HRESULT STDMETHODCALLTYPE CascadeWindows() = 0;
  virtual HRESULT STDMETHODCALLTYPE TileVertically() = 0;
  virtual HRESULT STDMETHODCALLTYPE TileHorizontally() = 0;
  virtual HRESULT STDMETHODCALLTYPE ShutdownWindows() = 0;
  virtual HRESULT STDMETHODCALLTYPE Suspend() = 0;
  virtual HRESULT STDMETHODCALLTYPE EjectPC() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetTime() = 0;
  virtual HRESULT STDMETHODCALLTYPE TrayProperties() = 0;
  virtual HRESULT STDMETHODCALLTYPE Help() = 0;
  virtual HRESULT STDMETHODCALLTYPE FindFiles() = 0;
  virtual HRESULT STDMETHODCALLTYPE FindComputer() = 0;
  virtual HRESULT STDMETHODCALLTYPE RefreshMenu() = 0;
  virtual HRESULT STDMETHODCALLTYPE ControlPanelItem(BSTR bstrDir) = 0;
};

// Because it derives from IShellDispatch, these methods occupy the slots after UndoMinimizeALL and
// the rest of the base. Any IShellDispatch2 pointer therefore also works as an IShellDispatch.
struct IShellDispatch2 : public IShellDispatch {
  virtual HRESULT STDMETHODCALLTYPE IsRestricted(BSTR Group, BSTR Restriction, LONG* plRestrictValue) = 0;
  virtual HRESULT STDMETHODCALLTYPE ShellExecute(BSTR File, VARIANT vArgs, VARIANT vDir, VARIANT vOperation,
                                                 VARIANT vShow) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindPrinter(BSTR name, BSTR location, BSTR model) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSystemInformation(BSTR name, VARIANT* pv) = 0;
  // The HRESULT only reports whether the call itself went through; the outcome of starting or
  // stopping the service comes back separately in pSuccess.
  virtual HRESULT STDMETHODCALLTYPE ServiceStart(BSTR ServiceName, VARIANT Persistent, VARIANT* pSuccess) = 0;
  virtual HRESULT STDMETHODCALLTYPE ServiceStop(BSTR ServiceName, VARIANT Persistent, VARIANT* pSuccess) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsServiceRunning(BSTR ServiceName, VARIANT* pRunning) = 0;
  virtual HRESULT STDMETHODCALLTYPE CanStartStopService(BSTR ServiceName, VARIANT* pCanStartStop) = 0;
  virtual HRESULT STDMETHODCALLTYPE ShowBrowserBar(BSTR bstrClsid, VARIANT bShow, VARIANT* pSuccess) = 0;
};
