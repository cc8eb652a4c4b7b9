// The media radio manager COM class over the machine's Bluetooth radios. Changes reach
// the advised sinks from the change feed (radio.state, and device arrival or removal of
// the radio's adapter), on a dispatch thread of the manager: never the changing thread,
// in the order they happened, whichever process made them.
#include <oleauto.h>
#include <radiomgr.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "com_util.h"
#include "internal.h"
#include "kq/machine/change_feed.h"
#include "kq/machine/machine.h"
#include "kq/machine/radios.h"
#include "kq/machine/text.h"

namespace machine = kq::machine;
namespace radios = kq::machine::radios;
namespace text = kq::text;
using namespace kq::win32;

namespace {

// GUID_BTHPORT_DEVICE_INTERFACE: a Bluetooth radio's device interface.
constexpr char kBthportInterface[] = "{0850302a-b344-4fda-9be9-90576b8d46f0}";

// The answer whenever the radio is missing from the machine or its device is not running.
HRESULT radio_gone() { return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED); }

// One radio, by its machine id, with device_ as its instance signature; each state query and
// change goes to the machine anew.
class RadioInstance final : public IRadioInstance {
 public:
  RadioInstance(int64_t id, std::wstring device) : id_(id), device_(std::move(device)) {}
  KQ_COM_REFCOUNT(RadioInstance)
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IRadioInstance) return answer(static_cast<IRadioInstance*>(this), ppv);
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE GetRadioManagerSignature(GUID* out) override {
    if (!out) return E_POINTER;
    *out = CLSID_BluetoothRadioManager;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetInstanceSignature(BSTR* out) override {
    if (!out) return E_POINTER;
    *out = SysAllocString(device_.c_str());
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE GetFriendlyName(LCID, BSTR* out) override {
    if (!out) return E_POINTER;
    *out = SysAllocString(L"Bluetooth");
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE GetRadioState(DEVICE_RADIO_STATE* out) override {
    if (!out) return E_POINTER;
    try {
      auto r = radios::find(machine::db(), id_);
      if (!r || !r->device_running) return radio_gone();
      *out = static_cast<DEVICE_RADIO_STATE>(r->state());
      return S_OK;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "IRadioInstance::GetRadioState exception: %s\n", e.what());
      return E_FAIL;
    }
  }
  HRESULT STDMETHODCALLTYPE SetRadioState(DEVICE_RADIO_STATE state, UINT32) override {
    // Only on and software-off can be set; any other state gives E_INVALIDARG before the radio is
    // looked up.
    if (state != DRS_RADIO_ON && state != DRS_SW_RADIO_OFF) return E_INVALIDARG;
    try {
      auto r = radios::find(machine::db(), id_);
      if (!r || !r->device_running) return radio_gone();
      // The switch is thrown before the call returns, well within any time-out.
      radios::set_switch(id_, state == DRS_RADIO_ON);
      return S_OK;
    } catch (const radios::radio_error& e) {
      // A radio_error carries a Win32 code, which is passed on as an HRESULT.
      return HRESULT_FROM_WIN32(e.code());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "IRadioInstance::SetRadioState exception: %s\n", e.what());
      return E_FAIL;
    }
  }
  BOOL STDMETHODCALLTYPE IsMultiComm() override { return FALSE; }
  BOOL STDMETHODCALLTYPE IsAssociatingDevice() override { return TRUE; }

 private:
  const int64_t id_;
  const std::wstring device_;
};

// Holds references to a snapshot of instances taken when GetRadioInstances ran; later arrivals do
// not appear in it.
class RadioCollection final : public IRadioInstanceCollection {
 public:
  explicit RadioCollection(std::vector<ComPtr<RadioInstance>> items) : items_(std::move(items)) {}
  KQ_COM_REFCOUNT(RadioCollection)
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IRadioInstanceCollection)
      return answer(static_cast<IRadioInstanceCollection*>(this), ppv);
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE GetCount(UINT32* out) override {
    if (!out) return E_POINTER;
    *out = static_cast<UINT32>(items_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAt(UINT32 i, IRadioInstance** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (i >= items_.size()) return E_INVALIDARG;
    return answer(static_cast<IRadioInstance*>(items_[i].get()), reinterpret_cast<void**>(out));
  }

 private:
  std::vector<ComPtr<RadioInstance>> items_;
};

// The sinks of one manager and the thread that calls them. Shared with the change feed
// subscription and the thread, so neither outlives what it uses; the thread is never
// joined (a sink may block on a lock held by whoever releases the manager).
class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // Queued by on_change and consumed by run; state is read only for change events.
  struct Event {
    enum Kind { change, add, remove } kind;
    int64_t radio = 0;
    std::wstring device;
    DEVICE_RADIO_STATE state = DRS_RADIO_ON;
  };

  // Unsubscribes only when stop has not already cleared subscription_.
  ~Hub() {
    if (subscription_) machine::ChangeFeed::unsubscribe(subscription_);
  }

  DWORD advise(IMediaRadioManagerNotifySink* sink) {
    std::lock_guard lock(mu_);
    // The first advise subscribes and starts the thread. The callback holds only a weak pointer,
    // so the feed never keeps the hub alive, while the thread's shared pointer keeps it alive
    // until run returns.
    if (!subscription_) {
      std::weak_ptr<Hub> weak = weak_from_this();
      subscription_ = machine::ChangeFeed::subscribe([weak](const machine::Change& ch) {
        if (auto hub = weak.lock()) hub->on_change(ch);
      });
      std::thread([self = shared_from_this()] { self->run(); }).detach();
    }
    // Cookies start at 1 and only grow, so 0 is never handed out, and Advise's 0 means failure.
    DWORD cookie = next_cookie_++;
    sinks_.emplace(cookie, ComPtr<IMediaRadioManagerNotifySink>(sink));
    return cookie;
  }

  bool unadvise(DWORD cookie) {
    // Declared before the lock so that it is destroyed after the lock is released, and the sink's
    // release runs without mu_ held.
    ComPtr<IMediaRadioManagerNotifySink> gone;
    std::lock_guard lock(mu_);
    auto it = sinks_.find(cookie);
    if (it == sinks_.end()) return false;
    gone = std::move(it->second);
    sinks_.erase(it);
    return true;
  }

  // The manager is gone: the thread ends after what it is doing, the sinks are released.
  void stop() {
    // Swapped out under the lock and released after it, for the same reason as in unadvise.
    std::map<DWORD, ComPtr<IMediaRadioManagerNotifySink>> gone;
    uint64_t sub = 0;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      gone.swap(sinks_);
      // Cleared here so the destructor does not unsubscribe a second time.
      sub = std::exchange(subscription_, 0);
      cv_.notify_all();
    }
    if (sub) machine::ChangeFeed::unsubscribe(sub);
  }

 private:
  void on_change(const machine::Change& ch) {
    try {
      Event e{};
      if (ch.kind == "radio.state") {
        e.kind = Event::change;
        // The detail must be a decimal number; anything else makes stoul throw, which the catch
        // below reports.
        e.state = static_cast<DEVICE_RADIO_STATE>(std::stoul(ch.detail));
      } else if ((ch.kind == "device.arrival" || ch.kind == "device.removal") &&
                 ch.detail.compare(0, sizeof kBthportInterface - 1, kBthportInterface) == 0) {
        e.kind = ch.kind == "device.arrival" ? Event::add : Event::remove;
      } else {
        return;
      }
      // Looks the radio up by the change's path; changes for unknown or non-Bluetooth radios are
      // dropped.
      auto r = radios::find_by_device(machine::db(), text::from_utf8(ch.path));
      if (!r || r->kind != radios::kBluetooth) return;
      e.radio = r->id;
      e.device = r->device;
      // The lock covers only the queue push, not the database lookups above it.
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(e));
      cv_.notify_all();
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "radio manager notification exception: %s\n", ex.what());
    }
  }

  void run() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (;;) {
      Event e;
      std::vector<ComPtr<IMediaRadioManagerNotifySink>> sinks;
      {
        std::unique_lock lock(mu_);
        // Waits for stop or an event. Stop wins even with events still queued, and those events
        // are dropped.
        cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (stopped_) break;
        e = std::move(queue_.front());
        queue_.pop_front();
        // Copies the sinks under the lock, so delivery runs without mu_. A sink may therefore
        // advise or unadvise from its callback without blocking on mu_.
        for (auto& [cookie, sink] : sinks_) sinks.push_back(sink);
      }
      for (auto& sink : sinks) deliver(sink.get(), e);
    }
    CoUninitialize();
  }

  // An add hands each sink a new instance. A remove or change passes the device path as a BSTR,
  // which is freed after the call.
  static void deliver(IMediaRadioManagerNotifySink* sink, const Event& e) {
    if (e.kind == Event::add) {
      ComPtr<RadioInstance> instance(new RadioInstance(e.radio, e.device));
      sink->OnInstanceAdd(instance.get());
      return;
    }
    BSTR id = SysAllocString(e.device.c_str());
    if (e.kind == Event::remove) sink->OnInstanceRemove(id);
    else sink->OnInstanceRadioChange(id, e.state);
    SysFreeString(id);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
  std::map<DWORD, ComPtr<IMediaRadioManagerNotifySink>> sinks_;
  DWORD next_cookie_ = 1;
  uint64_t subscription_ = 0;
  bool stopped_ = false;
};

class RadioManager final : public IMediaRadioManager, public IConnectionPointContainer {
 public:
  // The hub is shared so that its thread and feed callback can outlive the manager.
  RadioManager() : hub_(std::make_shared<Hub>()) {}
  // Releases the sinks and ends the subscription; the detached thread exits on its next wake-up.
  ~RadioManager() { hub_->stop(); }
  KQ_COM_REFCOUNT(RadioManager)

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IMediaRadioManager) return answer(static_cast<IMediaRadioManager*>(this), ppv);
    if (riid == IID_IConnectionPointContainer) return answer(static_cast<IConnectionPointContainer*>(this), ppv);
    return E_NOINTERFACE;
  }

  HRESULT STDMETHODCALLTYPE GetRadioInstances(IRadioInstanceCollection** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    try {
      std::vector<ComPtr<RadioInstance>> items;
      for (const auto& r : radios::list(machine::db(), radios::kBluetooth))
        if (r.device_running) items.emplace_back(new RadioInstance(r.id, r.device));
      *out = new RadioCollection(std::move(items));
      return S_OK;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "IMediaRadioManager::GetRadioInstances exception: %s\n", e.what());
      return E_FAIL;
    }
  }

  // Airplane mode: every radio's software switch follows the system's.
  HRESULT STDMETHODCALLTYPE OnSystemRadioStateChange(SYSTEM_RADIO_STATE state, UINT32) override {
    // Only enabled and disabled are accepted.
    if (state != SRS_RADIO_ENABLED && state != SRS_RADIO_DISABLED) return E_INVALIDARG;
    try {
      for (const auto& r : radios::list(machine::db(), radios::kBluetooth))
        if (r.device_running) radios::set_switch(r.id, state == SRS_RADIO_ENABLED);
      return S_OK;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "IMediaRadioManager::OnSystemRadioStateChange exception: %s\n", e.what());
      return E_FAIL;
    }
  }

  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Only the notify-sink interface has a connection point.
    if (riid != IID_IMediaRadioManagerNotifySink) return CONNECT_E_NOCONNECTION;
    return answer(static_cast<IConnectionPoint*>(&point_), reinterpret_cast<void**>(out));
  }

 private:
  // Lives inside the manager and shares its reference count.
  class Point final : public embedded_connection_point<RadioManager> {
   public:
    explicit Point(RadioManager* owner) : embedded_connection_point(owner, IID_IMediaRadioManagerNotifySink) {}
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* unk, DWORD* cookie) override {
      if (!unk || !cookie) return E_POINTER;
      *cookie = 0;
      IMediaRadioManagerNotifySink* sink = nullptr;
      // A failed query, or a null sink, refuses the connection.
      if (FAILED(unk->QueryInterface(IID_IMediaRadioManagerNotifySink, reinterpret_cast<void**>(&sink))) || !sink)
        return CONNECT_E_CANNOTCONNECT;
      *cookie = owner_->hub_->advise(sink);  // takes the reference QueryInterface added
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
      return owner_->hub_->unadvise(cookie) ? S_OK : CONNECT_E_NOCONNECTION;
    }
  };

  std::shared_ptr<Hub> hub_;
  // Declared after hub_, so hub_ already exists when Advise can reach it through owner_.
  Point point_{this};
};

IClassFactory* make_radio_manager_factory() {
  try {
    // No factory is given when the machine has no radio manager, or when the check throws.
    if (!radios::has_radio_manager()) return nullptr;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "radio manager class exception: %s\n", e.what());
    return nullptr;
  }
  return new ClassFactory<RadioManager>;
}

const bool registered = [] {
  // Runs during static initialization, so the class is registered before any creation request.
  register_builtin_class(CLSID_BluetoothRadioManager, make_radio_manager_factory);
  return true;
}();

}  // namespace
