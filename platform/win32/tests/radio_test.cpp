// The media radio manager: radio instances, switching, and notifications that reach an
// advised sink on another thread whoever made the change.
#include <windows.h>
#include <oleauto.h>
#include <radiomgr.h>
#include <setupapi.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kq/testing/com_machine_test.h"

namespace {

using kq::testing::json;

// Key whose "State" DWORD mirrors the radio; bluetooth_state_value reads it.
const wchar_t kStateKey[] = L"SYSTEM\\CurrentControlSet\\Services\\BTHSERV\\Parameters\\BluetoothControlPanelTasks";
// Device instance id expected as the one radio's signature and matched by the SetupDi loop below.
const wchar_t kRadioDevice[] = L"USB\\VID_8087&PID_0A2B\\5&2D5D5C63&0&10";

// Returns 0xFFFF when the value is missing or not a DWORD, so a missing mirror fails the checks
// for 0 and 1 instead of passing as 0.
DWORD bluetooth_state_value() {
  DWORD v = 0xFFFF, size = sizeof v;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kStateKey, L"State", RRF_RT_REG_DWORD, nullptr, &v, &size) != ERROR_SUCCESS)
    return 0xFFFF;
  return v;
}

// A sink that records what it is told and on which thread; starts with no reference,
// as the product's does.
class Sink final : public IMediaRadioManagerNotifySink {
 public:
  // kind is "add", "remove" or "change"; thread is the id of the thread the callback ran on. add
  // and remove notes always carry DRS_RADIO_ON.
  struct Note {
    std::string kind;
    std::wstring id;
    DEVICE_RADIO_STATE state;
    DWORD thread;
  };

  // gone is set when the sink is freed.
  Sink(std::atomic<int>* alive, HANDLE gone = nullptr) : alive_(alive), gone_(gone) {
    // Counts itself into alive and makes the auto-reset event that note signals.
    ++*alive_;
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  ~Sink() {
    CloseHandle(event_);
    --*alive_;
    // gone is set last, after alive is decremented, so a waiter on gone sees the count already
    // lowered.
    if (gone_) SetEvent(gone_);
  }
  // AddRef is taken on success; on any failure *ppv is set to null.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_INVALIDARG;
    if (riid == IID_IUnknown || riid == IID_IMediaRadioManagerNotifySink) {
      AddRef();
      *ppv = this;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // n is read before the delete, so the return never touches the freed object; the last Release
  // frees the sink.
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE OnInstanceAdd(IRadioInstance* instance) override {
    BSTR id = nullptr;
    // A failed signature call leaves id null, recorded as an empty string; SysFreeString accepts
    // null.
    instance->GetInstanceSignature(&id);
    note({"add", id ? id : L"", DRS_RADIO_ON, GetCurrentThreadId()});
    SysFreeString(id);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnInstanceRemove(BSTR id) override {
    note({"remove", id, DRS_RADIO_ON, GetCurrentThreadId()});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnInstanceRadioChange(BSTR id, DEVICE_RADIO_STATE state) override {
    note({"change", id, state, GetCurrentThreadId()});
    return S_OK;
  }

  // The next note, waiting at most 10 s for it.
  bool next(Note* out) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!notes_.empty()) {
          *out = notes_.front();
          notes_.erase(notes_.begin());
          return true;
        }
      }
      if (WaitForSingleObject(event_, 10000) != WAIT_OBJECT_0) return false;
    }
  }
  size_t pending() {
    std::lock_guard lock(mu_);
    return notes_.size();
  }

 private:
  // The note is queued under the lock and the event set after the lock is dropped, so the woken
  // waiter can take it at once.
  void note(Note n) {
    {
      std::lock_guard lock(mu_);
      notes_.push_back(std::move(n));
    }
    SetEvent(event_);
  }
  // Atomic because notifications arrive on threads other than the test's.
  std::atomic<ULONG> refs_{0};
  std::atomic<int>* alive_;
  HANDLE gone_;
  HANDLE event_;
  std::mutex mu_;
  std::vector<Note> notes_;
};

class RadioManager : public kq::testing::ComMachineTest {
 protected:
  // Failure is recorded by EXPECT, since ASSERT cannot be used in a function that returns a value;
  // callers check for null.
  IMediaRadioManager* create() {
    IMediaRadioManager* m = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_BluetoothRadioManager, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaRadioManager,
                               reinterpret_cast<void**>(&m)),
              S_OK);
    return m;
  }
  // Returns the first instance, AddRef'd by GetAt, or null when there is none; count receives the
  // collection size, and the collection is released before returning.
  static IRadioInstance* first_instance(IMediaRadioManager* m, UINT32* count = nullptr) {
    IRadioInstanceCollection* c = nullptr;
    EXPECT_EQ(m->GetRadioInstances(&c), S_OK);
    UINT32 n = 0;
    c->GetCount(&n);
    if (count) *count = n;
    IRadioInstance* r = nullptr;
    if (n) c->GetAt(0, &r);
    c->Release();
    return r;
  }
};

// The one instance carries the device's id and starts on, and software off shows in its state, the
// State mirror and the tool's output. The hardware switch, set only by the tool, combines with the
// software one. State stays 0 until both are on.
TEST_F(RadioManager, InstancesReadAndSwitchTheMachinesBluetoothRadio) {
  IMediaRadioManager* m = create();
  ASSERT_TRUE(m);
  UINT32 count = 0;
  IRadioInstance* r = first_instance(m, &count);
  ASSERT_EQ(count, 1u);
  BSTR id = nullptr;
  ASSERT_EQ(r->GetInstanceSignature(&id), S_OK);
  EXPECT_STREQ(id, kRadioDevice);
  SysFreeString(id);
  DEVICE_RADIO_STATE state;
  ASSERT_EQ(r->GetRadioState(&state), S_OK);
  EXPECT_EQ(state, DRS_RADIO_ON);
  EXPECT_EQ(bluetooth_state_value(), 1u);

  EXPECT_EQ(r->SetRadioState(DRS_SW_RADIO_OFF, 5), S_OK);
  ASSERT_EQ(r->GetRadioState(&state), S_OK);
  EXPECT_EQ(state, DRS_SW_RADIO_OFF);
  // Windows mirrors the radio in the Bluetooth service's "State".
  EXPECT_EQ(bluetooth_state_value(), 0u);
  std::string out;
  ASSERT_EQ(run_tool("kqmachine radio", &out), 0);
  EXPECT_NE(out.find("bluetooth\toff"), std::string::npos) << out;

  // Only the software switch can be set; the hardware switch shows through.
  EXPECT_EQ(r->SetRadioState(DRS_HW_RADIO_OFF, 5), E_INVALIDARG);
  ASSERT_EQ(run_tool("kqmachine radio bt off --hardware"), 0);
  ASSERT_EQ(r->GetRadioState(&state), S_OK);
  EXPECT_EQ(state, DRS_SW_HW_RADIO_OFF);
  // Software back on while hardware is off leaves only the hardware switch off, and the mirror
  // stays 0.
  EXPECT_EQ(r->SetRadioState(DRS_RADIO_ON, 5), S_OK);
  ASSERT_EQ(r->GetRadioState(&state), S_OK);
  EXPECT_EQ(state, DRS_HW_RADIO_OFF);
  EXPECT_EQ(bluetooth_state_value(), 0u);
  ASSERT_EQ(run_tool("kqmachine radio bt on --hardware"), 0);
  ASSERT_EQ(r->GetRadioState(&state), S_OK);
  EXPECT_EQ(state, DRS_RADIO_ON);
  EXPECT_EQ(bluetooth_state_value(), 1u);
  r->Release();
  m->Release();
}

// A sink advised on the manager's connection point hears changes made by another process and by
// this one, in order, on a thread other than the test's. It also hears remove and add when the
// device is disabled and enabled, and it is freed after Unadvise.
TEST_F(RadioManager, AdvisedSinkHearsEveryChangeOnAnotherThreadUntilUnadvised) {
  std::atomic<int> alive{0};
  // Manual-reset, so the destructor's signal stays set until the wait below sees it.
  HANDLE gone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  IMediaRadioManager* m = create();
  ASSERT_TRUE(m);
  IConnectionPointContainer* cpc = nullptr;
  ASSERT_EQ(m->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
  IConnectionPoint* cp = nullptr;
  // The container only has a connection point for the notify sink's interface; IDispatch is
  // refused.
  EXPECT_EQ(cpc->FindConnectionPoint(IID_IDispatch, &cp), CONNECT_E_NOCONNECTION);
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IMediaRadioManagerNotifySink, &cp), S_OK);
  cpc->Release();
  // Starting with no reference, the sink's lifetime belongs to whoever holds it after Advise.
  auto* sink = new Sink(&alive, gone);
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(sink, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);

  // Another process switches the radio off: the sink hears it on a thread of its own.
  ASSERT_EQ(run_tool("kqmachine radio bt off"), 0);
  Sink::Note n;
  ASSERT_TRUE(sink->next(&n));
  EXPECT_EQ(n.kind, "change");
  EXPECT_EQ(n.id, kRadioDevice);
  EXPECT_EQ(n.state, DRS_SW_RADIO_OFF);
  EXPECT_NE(n.thread, GetCurrentThreadId());

  // This process's own switch is told as well, in order after the hardware switch.
  ASSERT_EQ(run_tool("kqmachine radio bt off --hardware"), 0);
  IRadioInstance* r = first_instance(m);
  // Two notes are expected in order: the tool's hardware off first, then this process's software
  // on.
  ASSERT_EQ(r->SetRadioState(DRS_RADIO_ON, 5), S_OK);
  ASSERT_TRUE(sink->next(&n));
  EXPECT_EQ(n.state, DRS_SW_HW_RADIO_OFF);
  ASSERT_TRUE(sink->next(&n));
  EXPECT_EQ(n.state, DRS_HW_RADIO_OFF);
  r->Release();
  ASSERT_EQ(run_tool("kqmachine radio bt on --hardware"), 0);
  ASSERT_TRUE(sink->next(&n));
  EXPECT_EQ(n.state, DRS_RADIO_ON);

  // The adapter disabled and enabled again: the instance goes and comes.
  {
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    SP_DEVINFO_DATA d{sizeof d, {}, 0, 0};
    wchar_t instance[256];
    // Walks the present devices to the one whose instance id matches, then disables and enables it
    // in turn.
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i) {
      SetupDiGetDeviceInstanceIdW(set, &d, instance, 256, nullptr);
      if (std::wstring(instance) != kRadioDevice) continue;
      for (DWORD change : {DICS_DISABLE, DICS_ENABLE}) {
        // Header size and install function, then the state change, global scope and profile 0.
        SP_PROPCHANGE_PARAMS p{{sizeof(SP_CLASSINSTALL_HEADER), DIF_PROPERTYCHANGE}, change, DICS_FLAG_GLOBAL, 0};
        ASSERT_TRUE(SetupDiSetClassInstallParamsW(set, &d, &p.ClassInstallHeader, sizeof p));
        ASSERT_TRUE(SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, &d));
      }
    }
    SetupDiDestroyDeviceInfoList(set);
  }
  // Disabling removes the instance and enabling adds it back, heard in that order.
  ASSERT_TRUE(sink->next(&n));
  EXPECT_EQ(n.kind, "remove");
  EXPECT_EQ(n.id, kRadioDevice);
  ASSERT_TRUE(sink->next(&n));
  EXPECT_EQ(n.kind, "add");
  EXPECT_EQ(n.id, kRadioDevice);

  // Unadvised, the sink is let go (once a call in progress has returned).
  EXPECT_EQ(cp->Unadvise(cookie + 100), CONNECT_E_NOCONNECTION);
  EXPECT_EQ(cp->Unadvise(cookie), S_OK);
  EXPECT_EQ(WaitForSingleObject(gone, 10000), WAIT_OBJECT_0);
  // Zero shows no Sink made in this test is left.
  EXPECT_EQ(alive.load(), 0);
  CloseHandle(gone);
  cp->Release();
  m->Release();
}

// After the manager and the container are released, the advised sink stays alive because cp still
// holds the manager; it goes only with cp's last reference.
TEST_F(RadioManager, ReleasingTheManagerLetsAdvisedSinksGo) {
  std::atomic<int> alive{0};
  IMediaRadioManager* m = create();
  IConnectionPointContainer* cpc = nullptr;
  ASSERT_EQ(m->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
  IConnectionPoint* cp = nullptr;
  ASSERT_EQ(cpc->FindConnectionPoint(IID_IMediaRadioManagerNotifySink, &cp), S_OK);
  DWORD cookie = 0;
  // The new sink goes straight to Advise, which holds its only reference.
  ASSERT_EQ(cp->Advise(new Sink(&alive), &cookie), S_OK);
  EXPECT_EQ(alive.load(), 1);
  // The connection point holds the manager: it lives until the last reference goes.
  cpc->Release();
  m->Release();
  EXPECT_EQ(alive.load(), 1);
  cp->Release();
  EXPECT_EQ(alive.load(), 0);
}

class NoRadioManager : public kq::testing::MachineTest {
 protected:
  // Turns the radio manager off in the machine image, so its class has no registration.
  Json::Value image_overrides() const override { return json(R"({"radios": {"radio_manager": false}})"); }
};

TEST_F(NoRadioManager, TheClassIsNotRegistered) {
  // COM is initialised here and uninitialised after the one call.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  IMediaRadioManager* m = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_BluetoothRadioManager, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaRadioManager,
                             reinterpret_cast<void**>(&m)),
            REGDB_E_CLASSNOTREG);
  // A failed CoCreateInstance leaves the out pointer null.
  EXPECT_EQ(m, nullptr);
  CoUninitialize();
}

}  // namespace
