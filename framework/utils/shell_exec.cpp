/*
 * Starts a file with a verb, parameters and working folder through the Windows shell, and reports
 * the outcome as an HRESULT. On Vista and later, through_desktop walks from the shell windows
 * collection to the desktop window's folder view and calls ShellExecute on that view's shell
 * application, so the desktop's shell carries out the start. On older systems, directly calls
 * ShellExecuteW in the calling process. Ref and StringVariant release their COM references and
 * strings on every return or throw.
 */
#include "utils/shell_exec.h"

#include <exdisp.h>
#include <objbase.h>
#include <oleauto.h>
#include <servprov.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "exceptions/exceptions.h"
#include "utils/os_version.h"
#include "utils/co_initializer.h"

namespace tyk::systools {

namespace {

// Holds one interface reference.
template <class T>
class Ref {
 public:
  Ref() = default;
  ~Ref() {
    if (p_) p_->Release();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  // out() and out_void() hand the pointer's address to a COM out parameter. Here they are used
  // only on empty Refs, since an existing pointer would be overwritten without Release.
  T** out() { return &p_; }
  void** out_void() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

// A string variant; out of memory throws, as a COM string wrapper would.
class StringVariant {
 public:
  explicit StringVariant(const std::wstring& s) {
    VariantInit(&v_);
    v_.vt = VT_BSTR;
    v_.bstrVal = SysAllocString(s.c_str());
    if (!v_.bstrVal) throw tyk::exceptions::error(static_cast<unsigned>(E_OUTOFMEMORY), "SysAllocString");
  }
  // VariantClear also frees the BSTR allocated in the constructor.
  ~StringVariant() { VariantClear(&v_); }
  StringVariant(const StringVariant&) = delete;
  StringVariant& operator=(const StringVariant&) = delete;
  const VARIANT& get() const { return v_; }

 private:
  VARIANT v_;
};

// Through the desktop window's view: its shell application's ShellExecute.
HRESULT through_desktop(const std::wstring& file, const std::wstring& parameters, const std::wstring& folder,
                        const std::wstring& verb) {
  // Declared first, so it is destroyed only after every Ref below has released its interface.
  tyk::wrappers::co_initializer com;
  Ref<IShellWindows> windows;
  HRESULT hr = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_ALL, IID_IShellWindows, windows.out_void());
  if (FAILED(hr)) return hr;
  VARIANT location, root;
  VariantInit(&location);
  VariantInit(&root);
  location.vt = VT_I4;
  location.lVal = CSIDL_DESKTOP;
  LONG hwnd = 0;
  Ref<IDispatch> desktop;
  // Start of the chain: desktop window, its top-level browser, the active view, the view
  // background's automation object, that object's application, then IShellDispatch2. Any failing
  // step returns its HRESULT.
  hr = windows->FindWindowSW(&location, &root, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, desktop.out());
  if (FAILED(hr)) return hr;
  // FindWindowSW can succeed without a window, so a null desktop is turned into a failure here.
  if (!desktop.get()) return E_FAIL;  // no desktop window (S_FALSE): nothing was started
  Ref<IServiceProvider> services;
  if (FAILED(hr = desktop->QueryInterface(IID_IServiceProvider, services.out_void()))) return hr;
  Ref<IShellBrowser> browser;
  if (FAILED(hr = services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.out_void()))) return hr;
  Ref<IShellView> view;
  if (FAILED(hr = browser->QueryActiveShellView(view.out()))) return hr;
  Ref<IDispatch> background;
  if (FAILED(hr = view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.out_void()))) return hr;
  Ref<IShellFolderViewDual> folder_view;
  if (FAILED(hr = background->QueryInterface(IID_IShellFolderViewDual, folder_view.out_void()))) return hr;
  Ref<IDispatch> application;
  if (FAILED(hr = folder_view->get_Application(application.out()))) return hr;
  Ref<IShellDispatch2> shell;
  if (FAILED(hr = application->QueryInterface(IID_IShellDispatch2, shell.out_void()))) return hr;

  BSTR name = nullptr;
  // An empty file passes a null BSTR; SysFreeString below accepts null.
  if (!file.empty() && !(name = SysAllocString(file.c_str())))
    throw tyk::exceptions::error(static_cast<unsigned>(E_OUTOFMEMORY), "SysAllocString");
  // These throw on allocation failure; the Refs above still release their interfaces as the stack
  // unwinds.
  StringVariant args(parameters), dir(folder), operation(verb);
  VARIANT show;
  VariantInit(&show);
  show.vt = VT_I4;
  show.lVal = SW_SHOWNORMAL;
  hr = shell->ShellExecute(name, args.get(), dir.get(), operation.get(), show);
  SysFreeString(name);
  return hr;
}

// Before Vista the service shares the user's desktop: the shell is called directly.
HRESULT directly(const std::wstring& file, const std::wstring& parameters, const std::wstring& folder,
                 const std::wstring& verb) {
  // S_FALSE from an already initialised thread is not FAILED, and the CoUninitialize below
  // balances either success.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(hr)) return hr;
  HINSTANCE result = ShellExecuteW(nullptr, verb.c_str(), file.c_str(), parameters.c_str(), folder.c_str(),
                                   SW_SHOWNORMAL);
  // Read before CoUninitialize, which may change the last error.
  DWORD error = GetLastError();
  CoUninitialize();
  // ShellExecuteW returns a value above 32 on success.
  if (reinterpret_cast<INT_PTR>(result) > 32) return S_OK;
  // The shell's failure, not the initialisation's success.
  return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

}  // namespace

HRESULT shell_exec::execute(const std::wstring& file, const std::wstring& parameters, const std::wstring& folder,
                            const std::wstring& verb) {
  // The version check alone picks the path; both paths return their HRESULT without throwing for a
  // failed start.
  return tyk::environment::os_version::is_windows_vista_or_greater() ? through_desktop(file, parameters, folder, verb)
                               : directly(file, parameters, folder, verb);
}

// create is virtual, so a derived factory can hand out another implementation of shell_exec_intf.
std::shared_ptr<shell_exec_intf> shell_exec::factory::create() { return std::make_shared<shell_exec>(); }

}  // namespace tyk::systools
