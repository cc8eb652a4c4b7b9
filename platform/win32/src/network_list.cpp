// The Network List Manager COM class over the machine's networks (kq/machine/nlm.h).
// Objects are snapshots taken when the manager hands them out; the two setters change the
// machine. Every call is a step that a fault of the machine can fail or hold. Events reach
// the advised sinks from the change feed (nlm.network, nlm.connection) on the manager's
// dispatch threads, several at once, never on the changing thread. While the Network List
// service ("netprofm") does not run, creation fails and the sinks are dropped.
#include <netlistmgr.h>
#include <oleauto.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com_util.h"
#include "guid_text.h"
#include "internal.h"
#include "kq/machine/change_feed.h"
#include "kq/machine/host_network_watch.h"
#include "kq/machine/machine.h"
#include "kq/machine/nlm.h"
#include "kq/machine/services.h"
#include "kq/machine/text.h"

namespace machine = kq::machine;
namespace nlm = kq::machine::nlm;
namespace text = kq::text;
using namespace kq::win32;

namespace {

constexpr wchar_t kService[] = L"netprofm";
constexpr int kDispatchThreads = 3;

// Whether the machine had faults when the manager was made: the per-step checks are
// skipped otherwise.
struct Context {
  bool faults = false;
};
using ContextPtr = std::shared_ptr<const Context>;

HRESULT step(const Context& context, const char* name) {
  if (!context.faults) return S_OK;
  try {
    return static_cast<HRESULT>(nlm::take_fault(name));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "network list fault %s exception: %s\n", name, e.what());
    return S_OK;
  }
}

GUID guid_of(const std::wstring& t) {
  GUID g{};
  parse_guid(t, &g);
  return g;
}

VARIANT_BOOL variant_bool(bool b) { return b ? VARIANT_TRUE : VARIANT_FALSE; }

bool netprofm_running() {
  auto r = machine::query_service(kService);
  return r && r->state == machine::kServiceRunning;
}

#define KQ_NO_DISPATCH                                                                                     \
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {                                          \
    if (!n) return E_POINTER;                                                                             \
    *n = 0;                                                                                               \
    return S_OK;                                                                                          \
  }                                                                                                       \
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }           \
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {              \
    return E_NOTIMPL;                                                                                     \
  }                                                                                                       \
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) \
      override {                                                                                          \
    return E_NOTIMPL;                                                                                     \
  }

// Runs a call that reads or writes the machine; its exceptions become E_FAIL.
template <class F>
HRESULT guarded(const char* function, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s exception: %s\n", function, e.what());
    return E_FAIL;
  }
}

// The enumerator of T (INetwork or INetworkConnection) over a fixed list.
template <class Enum, class T, const IID* Iid>
class Enumerator final : public Enum {
 public:
  Enumerator(ContextPtr context, std::vector<ComPtr<T>> items, const char* name)
      : context_(std::move(context)), items_(std::move(items)), name_(name) {}
  KQ_COM_REFCOUNT(Enumerator)
  KQ_NO_DISPATCH
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == *Iid) return answer(static_cast<Enum*>(this), ppv);
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE get__NewEnum(IEnumVARIANT** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Next(ULONG celt, T** out, ULONG* fetched) override {
    if (!out || (!fetched && celt != 1)) return E_POINTER;
    if (HRESULT hr = step(*context_, name_); hr != S_OK) return hr;
    ULONG n = 0;
    for (; n < celt && at_ < items_.size(); ++n, ++at_) out[n] = ComPtr<T>(items_[at_]).detach();
    if (fetched) *fetched = n;
    return n == celt ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override {
    at_ = std::min<size_t>(items_.size(), at_ + celt);
    return at_ < items_.size() || celt == 0 ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    at_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(Enum** out) override {
    if (!out) return E_POINTER;
    auto* copy = new Enumerator(context_, items_, name_);
    copy->at_ = at_;
    *out = copy;
    return S_OK;
  }

 private:
  ContextPtr context_;
  std::vector<ComPtr<T>> items_;
  const char* name_;
  size_t at_ = 0;
};

class NetworkObject;

class ConnectionObject final : public INetworkConnection {
 public:
  ConnectionObject(ContextPtr context, nlm::Network network, nlm::NetworkConnection connection)
      : context_(std::move(context)), network_(std::move(network)), connection_(std::move(connection)) {}
  KQ_COM_REFCOUNT(ConnectionObject)
  KQ_NO_DISPATCH
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_INetworkConnection)
      return answer(static_cast<INetworkConnection*>(this), ppv);
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE GetNetwork(INetwork** out) override;
  HRESULT STDMETHODCALLTYPE get_IsConnectedToInternet(VARIANT_BOOL* out) override {
    return value("INetworkConnection.get_IsConnectedToInternet", out, variant_bool(connection_.connectivity & 0x440));
  }
  HRESULT STDMETHODCALLTYPE get_IsConnected(VARIANT_BOOL* out) override {
    return value("INetworkConnection.get_IsConnected", out, variant_bool(connection_.connectivity != 0));
  }
  HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY* out) override {
    return value("INetworkConnection.GetConnectivity", out, static_cast<NLM_CONNECTIVITY>(connection_.connectivity));
  }
  HRESULT STDMETHODCALLTYPE GetConnectionId(GUID* out) override {
    return value("INetworkConnection.GetConnectionId", out, guid_of(connection_.id));
  }
  HRESULT STDMETHODCALLTYPE GetAdapterId(GUID* out) override {
    return value("INetworkConnection.GetAdapterId", out, guid_of(connection_.adapter));
  }
  HRESULT STDMETHODCALLTYPE GetDomainType(NLM_DOMAIN_TYPE* out) override {
    return value("INetworkConnection.GetDomainType", out, static_cast<NLM_DOMAIN_TYPE>(connection_.domain_type));
  }

 private:
  template <class V>
  HRESULT value(const char* name, V* out, V v) {
    if (!out) return E_POINTER;
    if (HRESULT hr = step(*context_, name); hr != S_OK) return hr;
    *out = v;
    return S_OK;
  }

  ContextPtr context_;
  nlm::Network network_;
  nlm::NetworkConnection connection_;
};

using ConnectionEnumerator = Enumerator<IEnumNetworkConnections, INetworkConnection, &IID_IEnumNetworkConnections>;

class NetworkObject final : public INetwork, public IPropertyBag {
 public:
  NetworkObject(ContextPtr context, nlm::Network network) : context_(std::move(context)), network_(std::move(network)) {}
  KQ_COM_REFCOUNT(NetworkObject)
  KQ_NO_DISPATCH
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_INetwork) return answer(static_cast<INetwork*>(this), ppv);
    if (riid == IID_IPropertyBag) {
      if (HRESULT hr = step(*context_, "INetwork.QueryInterface.IPropertyBag"); hr != S_OK) return hr;
      return answer(static_cast<IPropertyBag*>(this), ppv);
    }
    return E_NOINTERFACE;
  }

  HRESULT STDMETHODCALLTYPE GetName(BSTR* out) override { return text_value("INetwork.GetName", out, network_.name); }
  HRESULT STDMETHODCALLTYPE SetName(BSTR name) override {
    if (!name) return E_POINTER;
    if (HRESULT hr = step(*context_, "INetwork.SetName"); hr != S_OK) return hr;
    return guarded("INetwork::SetName", [&] {
      if (!nlm::rename(network_.id, name)) return E_UNEXPECTED;
      network_.name = name;
      return S_OK;
    });
  }
  HRESULT STDMETHODCALLTYPE GetDescription(BSTR* out) override {
    return text_value("INetwork.GetDescription", out, network_.description);
  }
  HRESULT STDMETHODCALLTYPE SetDescription(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetNetworkId(GUID* out) override {
    return value("INetwork.GetNetworkId", out, guid_of(network_.id));
  }
  HRESULT STDMETHODCALLTYPE GetDomainType(NLM_DOMAIN_TYPE* out) override {
    return value("INetwork.GetDomainType", out, static_cast<NLM_DOMAIN_TYPE>(network_.domain_type));
  }
  HRESULT STDMETHODCALLTYPE GetNetworkConnections(IEnumNetworkConnections** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = step(*context_, "INetwork.GetNetworkConnections"); hr != S_OK) return hr;
    std::vector<ComPtr<INetworkConnection>> items;
    for (const auto& k : network_.connections) items.emplace_back(new ConnectionObject(context_, network_, k));
    *out = new ConnectionEnumerator(context_, std::move(items), "IEnumNetworkConnections.Next");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTimeCreatedAndConnected(DWORD* created_low, DWORD* created_high, DWORD* connected_low,
                                                       DWORD* connected_high) override {
    if (!created_low || !created_high || !connected_low || !connected_high) return E_POINTER;
    if (HRESULT hr = step(*context_, "INetwork.GetTimeCreatedAndConnected"); hr != S_OK) return hr;
    FILETIME created = local(network_.created), connected = local(network_.connected);
    *created_low = created.dwLowDateTime;
    *created_high = created.dwHighDateTime;
    *connected_low = connected.dwLowDateTime;
    *connected_high = connected.dwHighDateTime;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsConnectedToInternet(VARIANT_BOOL* out) override {
    return value("INetwork.get_IsConnectedToInternet", out, variant_bool(network_.is_connected_to_internet()));
  }
  HRESULT STDMETHODCALLTYPE get_IsConnected(VARIANT_BOOL* out) override {
    return value("INetwork.get_IsConnected", out, variant_bool(network_.is_connected()));
  }
  HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY* out) override {
    return value("INetwork.GetConnectivity", out, static_cast<NLM_CONNECTIVITY>(network_.connectivity));
  }
  HRESULT STDMETHODCALLTYPE GetCategory(NLM_NETWORK_CATEGORY* out) override {
    return value("INetwork.GetCategory", out, static_cast<NLM_NETWORK_CATEGORY>(network_.category));
  }
  HRESULT STDMETHODCALLTYPE SetCategory(NLM_NETWORK_CATEGORY category) override {
    if (category < NLM_NETWORK_CATEGORY_PUBLIC || category > NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED)
      return E_INVALIDARG;
    if (HRESULT hr = step(*context_, "INetwork.SetCategory"); hr != S_OK) return hr;
    return guarded("INetwork::SetCategory", [&] {
      if (!nlm::set_category(network_.id, static_cast<uint32_t>(category))) return E_UNEXPECTED;
      network_.category = static_cast<uint32_t>(category);
      return S_OK;
    });
  }

  // The property bag: "NA_NetworkClass" (VT_UINT, or the type asked for).
  HRESULT STDMETHODCALLTYPE Read(LPCOLESTR name, VARIANT* out, IErrorLog*) override {
    if (!name || !out) return E_POINTER;
    if (HRESULT hr = step(*context_, "IPropertyBag.Read"); hr != S_OK) return hr;
    if (std::wstring(name) != L"NA_NetworkClass") return E_INVALIDARG;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_UINT;
    v.uintVal = network_.network_class;
    if (out->vt == VT_EMPTY || out->vt == VT_UINT) {
      *out = v;
      return S_OK;
    }
    const VARTYPE wanted = out->vt;
    return VariantChangeType(out, &v, 0, wanted);
  }
  HRESULT STDMETHODCALLTYPE Write(LPCOLESTR, VARIANT*) override { return E_ACCESSDENIED; }

 private:
  template <class V>
  HRESULT value(const char* name, V* out, V v) {
    if (!out) return E_POINTER;
    if (HRESULT hr = step(*context_, name); hr != S_OK) return hr;
    *out = v;
    return S_OK;
  }
  HRESULT text_value(const char* name, BSTR* out, const std::wstring& v) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = step(*context_, name); hr != S_OK) return hr;
    *out = SysAllocStringLen(v.data(), static_cast<UINT>(v.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  static FILETIME local(int64_t utc_ticks) {
    FILETIME utc{static_cast<DWORD>(utc_ticks), static_cast<DWORD>(static_cast<uint64_t>(utc_ticks) >> 32)}, out{};
    if (!FileTimeToLocalFileTime(&utc, &out)) out = utc;
    return out;
  }

  ContextPtr context_;
  nlm::Network network_;
};

HRESULT STDMETHODCALLTYPE ConnectionObject::GetNetwork(INetwork** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (HRESULT hr = step(*context_, "INetworkConnection.GetNetwork"); hr != S_OK) return hr;
  *out = new NetworkObject(context_, network_);
  return S_OK;
}

using NetworkEnumerator = Enumerator<IEnumNetworks, INetwork, &IID_IEnumNetworks>;

// The sinks of one manager and the threads that call them. Shared with the change-feed
// subscription and the threads, so neither outlives what it uses; the threads are never
// joined (a sink may block on a lock held by whoever releases the manager).
class Hub : public std::enable_shared_from_this<Hub> {
 public:
  struct Event {
    bool connection = false;  // an INetworkConnectionEvents event
    std::string what;         // "added", "deleted", "connectivity", "property"
    GUID id{};
    DWORD value = 0;
  };

  ~Hub() {
    if (subscription_) machine::ChangeFeed::unsubscribe(subscription_);
  }

  DWORD advise(bool connection, IUnknown* sink) {
    std::lock_guard lock(mu_);
    if (!subscription_) {
      std::weak_ptr<Hub> weak = weak_from_this();
      subscription_ = machine::ChangeFeed::subscribe([weak](const machine::Change& ch) {
        if (auto hub = weak.lock()) hub->on_change(ch);
      });
      for (int i = 0; i < kDispatchThreads; ++i) std::thread([self = shared_from_this()] { self->run(); }).detach();
      host_watch_ = std::make_unique<machine::network::HostNetworkWatch>();
    }
    disconnected_ = false;
    DWORD cookie = next_cookie_++;
    sinks_.emplace(cookie, Sink{connection, ComPtr<IUnknown>(sink)});
    return cookie;
  }

  // Returns once no call to the sink is under way (unless called from such a call).
  HRESULT unadvise(bool connection, DWORD cookie) {
    ComPtr<IUnknown> gone;
    std::unique_lock lock(mu_);
    auto it = sinks_.find(cookie);
    if (it == sinks_.end() || it->second.connection != connection)
      return disconnected_ ? RPC_E_DISCONNECTED : CONNECT_E_NOCONNECTION;
    gone = std::move(it->second.sink);
    sinks_.erase(it);
    if (!t_dispatching) idle_.wait(lock, [&] { return busy_.count(cookie) == 0; });
    return S_OK;
  }

  // The manager is gone: the threads end after what they are doing, the sinks are released.
  void stop() {
    std::map<DWORD, Sink> gone;
    uint64_t sub = 0;
    std::unique_ptr<machine::network::HostNetworkWatch> watch;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      gone.swap(sinks_);
      sub = std::exchange(subscription_, 0);
      watch = std::move(host_watch_);
      cv_.notify_all();
    }
    if (sub) machine::ChangeFeed::unsubscribe(sub);
  }

 private:
  struct Sink {
    bool connection;
    ComPtr<IUnknown> sink;
  };

  void on_change(const machine::Change& ch) {
    try {
      if (ch.kind == "service.state") {
        if (!text::iequals(text::from_utf8(ch.path), kService)) return;
        const unsigned long state = std::strtoul(ch.detail.c_str(), nullptr, 10);
        if (state != machine::kServiceStopped && state != machine::kServiceStopPending) return;
        // The service went away: its connections to the sinks with it.
        std::map<DWORD, Sink> gone;
        std::lock_guard lock(mu_);
        gone.swap(sinks_);
        disconnected_ = !gone.empty() || disconnected_;
        queue_.clear();
        return;
      }
      Event e;
      if (ch.kind == "nlm.network") e.connection = false;
      else if (ch.kind == "nlm.connection") e.connection = true;
      else return;
      if (!parse_guid(text::from_utf8(ch.path), &e.id)) return;
      const auto space = ch.detail.find(' ');
      e.what = ch.detail.substr(0, space);
      if (space != std::string::npos) e.value = static_cast<DWORD>(std::strtoul(ch.detail.c_str() + space + 1, nullptr, 10));
      std::lock_guard lock(mu_);
      if (sinks_.empty()) return;
      queue_.push_back(std::move(e));
      cv_.notify_one();
    } catch (const std::exception& ex) {
      std::fprintf(stderr, "network list notification exception: %s\n", ex.what());
    }
  }

  void run() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    t_dispatching = true;
    for (;;) {
      Event e;
      std::vector<std::pair<DWORD, ComPtr<IUnknown>>> sinks;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        if (stopped_) break;
        e = std::move(queue_.front());
        queue_.pop_front();
        for (auto& [cookie, s] : sinks_)
          if (s.connection == e.connection) {
            sinks.emplace_back(cookie, s.sink);
            ++busy_[cookie];
          }
      }
      for (auto& [cookie, sink] : sinks) {
        deliver(sink.get(), e);
        sink = ComPtr<IUnknown>();
        std::lock_guard lock(mu_);
        if (--busy_[cookie] == 0) busy_.erase(cookie);
        idle_.notify_all();
      }
    }
    CoUninitialize();
  }

  static void deliver(IUnknown* sink, const Event& e) {
    if (e.connection) {
      auto* s = static_cast<INetworkConnectionEvents*>(sink);
      if (e.what == "connectivity") s->NetworkConnectionConnectivityChanged(e.id, static_cast<NLM_CONNECTIVITY>(e.value));
      else s->NetworkConnectionPropertyChanged(e.id, static_cast<NLM_CONNECTION_PROPERTY_CHANGE>(e.value));
      return;
    }
    auto* s = static_cast<INetworkEvents*>(sink);
    if (e.what == "added") s->NetworkAdded(e.id);
    else if (e.what == "deleted") s->NetworkDeleted(e.id);
    else if (e.what == "connectivity") s->NetworkConnectivityChanged(e.id, static_cast<NLM_CONNECTIVITY>(e.value));
    else s->NetworkPropertyChanged(e.id, static_cast<NLM_NETWORK_PROPERTY_CHANGE>(e.value));
  }

  static thread_local bool t_dispatching;

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::map<DWORD, int> busy_;  // calls under way per cookie
  std::deque<Event> queue_;
  std::map<DWORD, Sink> sinks_;  // holds the interface that Advise asked the sink for
  DWORD next_cookie_ = 1;
  uint64_t subscription_ = 0;
  bool stopped_ = false;
  bool disconnected_ = false;
  // While sinks may listen, the host's own network (when it is the source) is followed.
  std::unique_ptr<machine::network::HostNetworkWatch> host_watch_;
};

thread_local bool Hub::t_dispatching = false;

class NetworkListManager final : public INetworkListManager, public IConnectionPointContainer {
 public:
  NetworkListManager() : hub_(std::make_shared<Hub>()) {}
  ~NetworkListManager() { hub_->stop(); }
  KQ_COM_REFCOUNT(NetworkListManager)
  KQ_NO_DISPATCH

  // Reads what the manager needs of the machine; a failure refuses the creation.
  HRESULT init() {
    return guarded("NetworkListManager", [&] {
      auto context = std::make_shared<Context>();
      context->faults = nlm::has_faults(machine::db());
      context_ = context;
      if (HRESULT hr = step(*context_, "CoCreateInstance"); hr != S_OK) return hr;
      return netprofm_running() ? S_OK : HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE);
    });
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_INetworkListManager)
      return answer(static_cast<INetworkListManager*>(this), ppv);
    if (riid == IID_IConnectionPointContainer) {
      if (HRESULT hr = step(*context_, "INetworkListManager.QueryInterface.IConnectionPointContainer"); hr != S_OK)
        return hr;
      return answer(static_cast<IConnectionPointContainer*>(this), ppv);
    }
    return E_NOINTERFACE;
  }

  HRESULT STDMETHODCALLTYPE GetNetworks(NLM_ENUM_NETWORK flags, IEnumNetworks** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (flags < NLM_ENUM_NETWORK_CONNECTED || flags > NLM_ENUM_NETWORK_ALL) return E_INVALIDARG;
    if (HRESULT hr = step(*context_, "INetworkListManager.GetNetworks"); hr != S_OK) return hr;
    return guarded("INetworkListManager::GetNetworks", [&] {
      std::vector<ComPtr<INetwork>> items;
      for (auto& n : nlm::list(machine::db())) {
        const bool wanted = n.is_connected() ? (flags & NLM_ENUM_NETWORK_CONNECTED) : (flags & NLM_ENUM_NETWORK_DISCONNECTED);
        if (wanted) items.emplace_back(new NetworkObject(context_, std::move(n)));
      }
      *out = new NetworkEnumerator(context_, std::move(items), "IEnumNetworks.Next");
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE GetNetwork(GUID id, INetwork** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = step(*context_, "INetworkListManager.GetNetwork"); hr != S_OK) return hr;
    return guarded("INetworkListManager::GetNetwork", [&] {
      auto n = nlm::find(machine::db(), guid_text(id, true));
      if (!n) return E_UNEXPECTED;
      *out = new NetworkObject(context_, std::move(*n));
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE GetNetworkConnections(IEnumNetworkConnections** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = step(*context_, "INetworkListManager.GetNetworkConnections"); hr != S_OK) return hr;
    return guarded("INetworkListManager::GetNetworkConnections", [&] {
      std::vector<ComPtr<INetworkConnection>> items;
      for (const auto& n : nlm::list(machine::db()))
        for (const auto& k : n.connections) items.emplace_back(new ConnectionObject(context_, n, k));
      *out = new ConnectionEnumerator(context_, std::move(items), "IEnumNetworkConnections.Next");
      return S_OK;
    });
  }

  HRESULT STDMETHODCALLTYPE GetNetworkConnection(GUID id, INetworkConnection** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = step(*context_, "INetworkListManager.GetNetworkConnection"); hr != S_OK) return hr;
    return guarded("INetworkListManager::GetNetworkConnection", [&] {
      const std::wstring wanted = guid_text(id, true);
      for (const auto& n : nlm::list(machine::db()))
        for (const auto& k : n.connections)
          if (k.id == wanted) {
            *out = new ConnectionObject(context_, n, k);
            return S_OK;
          }
      return E_UNEXPECTED;
    });
  }

  HRESULT STDMETHODCALLTYPE get_IsConnectedToInternet(VARIANT_BOOL* out) override {
    return overall("INetworkListManager.get_IsConnectedToInternet", [&](DWORD c) { *out = variant_bool(c & 0x440); }, out);
  }
  HRESULT STDMETHODCALLTYPE get_IsConnected(VARIANT_BOOL* out) override {
    return overall("INetworkListManager.get_IsConnected", [&](DWORD c) { *out = variant_bool(c != 0); }, out);
  }
  HRESULT STDMETHODCALLTYPE GetConnectivity(NLM_CONNECTIVITY* out) override {
    return overall("INetworkListManager.GetConnectivity", [&](DWORD c) { *out = static_cast<NLM_CONNECTIVITY>(c); }, out);
  }

  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT hr = step(*context_, "IConnectionPointContainer.FindConnectionPoint"); hr != S_OK) return hr;
    Point* point = riid == IID_INetworkEvents ? &network_point_ : riid == IID_INetworkConnectionEvents ? &connection_point_ : nullptr;
    if (!point) return CONNECT_E_NOCONNECTION;
    return answer(static_cast<IConnectionPoint*>(point), reinterpret_cast<void**>(out));
  }

 private:
  // Lives inside the manager and shares its reference count.
  class Point final : public embedded_connection_point<NetworkListManager> {
   public:
    using embedded_connection_point::embedded_connection_point;
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* unk, DWORD* cookie) override {
      if (!unk || !cookie) return E_POINTER;
      *cookie = 0;
      if (HRESULT hr = step(*owner_->context_, "IConnectionPoint.Advise"); hr != S_OK) return hr;
      IUnknown* sink = nullptr;
      if (FAILED(unk->QueryInterface(iid_, reinterpret_cast<void**>(&sink))) || !sink) return CONNECT_E_CANNOTCONNECT;
      *cookie = owner_->hub_->advise(iid_ == IID_INetworkConnectionEvents, sink);  // takes the reference
      return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
      if (HRESULT hr = step(*owner_->context_, "IConnectionPoint.Unadvise"); hr != S_OK) return hr;
      return owner_->hub_->unadvise(iid_ == IID_INetworkConnectionEvents, cookie);
    }
  };

  // The connectivity of all networks together.
  template <class Set, class Out>
  HRESULT overall(const char* name, Set&& set, Out* out) {
    if (!out) return E_POINTER;
    if (HRESULT hr = step(*context_, name); hr != S_OK) return hr;
    return guarded(name, [&] {
      DWORD any = 0;
      for (const auto& n : nlm::list(machine::db())) any |= n.connectivity;
      set(any);
      return S_OK;
    });
  }

  ContextPtr context_ = std::make_shared<Context>();
  std::shared_ptr<Hub> hub_;
  Point network_point_{this, IID_INetworkEvents};
  Point connection_point_{this, IID_INetworkConnectionEvents};
};

IClassFactory* make_manager_factory() { return new ClassFactory<NetworkListManager>; }

const bool registered = [] {
  register_builtin_class(CLSID_NetworkListManager, make_manager_factory);
  return true;
}();

}  // namespace
