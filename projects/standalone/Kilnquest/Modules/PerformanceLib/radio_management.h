// The Bluetooth radio through the Windows media radio manager: its state read and
// switched, and its changes passed to a callback. Without the radio manager (Windows 7,
// or a failed creation) the state comes from the Bluetooth radio back-end and switching
// goes through SetupAPI (before Windows 8) or that back-end.
//
// COM: every operation, construction and destruction included, enters the
// multithreaded apartment on its own thread and leaves it again before it returns, so the
// owner may build, use and destroy the object on different threads; one thread at a
// time. The callback runs on a thread of the radio manager and must take its own lock.
#pragma once
#include <windows.h>

#include <objbase.h>
#include <ocidl.h>
#if __has_include(<radiomgr.h>)
#include <radiomgr.h>
#else
// mingw-w64 ships no radiomgr.h: its declarations, written from Windows's documentation.
#include "../../../../../platform/sdk_gaps/radiomgr.h"
#endif

#include <atomic>
#include <mutex>

// (radio instance id, new state, context).
using RadioChangeCallback = void (*)(const wchar_t* radioId, DEVICE_RADIO_STATE state, void* context);

// The sink advised on the radio manager. Created with a reference count of 0.
class RadioManagerNotification final : public IMediaRadioManagerNotifySink {
 public:
  RadioManagerNotification(RadioChangeCallback callback, void* context) : callback(callback), context(context) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE OnInstanceAdd(IRadioInstance* radio) override;
  HRESULT STDMETHODCALLTYPE OnInstanceRemove(BSTR radioId) override;
  HRESULT STDMETHODCALLTYPE OnInstanceRadioChange(BSTR radioId, DEVICE_RADIO_STATE state) override;

  // No callback after it returns; waits for one that runs. Not from the callback.
  void Disconnect();

 private:
  ~RadioManagerNotification() = default;

  std::atomic<ULONG> references{0};
  std::mutex callbackLock;  // held while the callback runs
  RadioChangeCallback callback;
  void* context;
};

class RadioManagement {
 public:
  // The callback may be null (no notifications are then asked for).
  explicit RadioManagement(RadioChangeCallback callback = nullptr, void* context = nullptr);
  // Ends the subscription (waiting for a callback under way) and releases the manager.
  ~RadioManagement();
  RadioManagement(const RadioManagement&) = delete;
  RadioManagement& operator=(const RadioManagement&) = delete;

  // `on` false first. S_OK when read; with the manager, S_FALSE when it lists no radio or
  // cannot list them; E_NOINTERFACE when the fallback cannot read the radio either.
  HRESULT GetRadioStatus(bool* on);
  // On, or software off with a 5-second time-out for each radio. With the manager: the
  // last radio's result, S_FALSE when there is none; without it S_OK or E_NOINTERFACE.
  HRESULT SetRadioStatus(bool on);
  // The result of the last construction step: S_OK when the manager exists and, with a
  // callback, the sink is advised.
  HRESULT GetStatus() const { return status; }

 private:
  IMediaRadioManager* radioManager = nullptr;
  RadioManagerNotification* notification = nullptr;  // held with a reference
  IConnectionPoint* connectionPoint = nullptr;
  DWORD cookie = 0;
  HRESULT status = S_OK;
};
