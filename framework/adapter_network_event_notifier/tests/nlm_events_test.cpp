// The event sinks against a connection point that answers as told: the interfaces they
// give, the answers of Unadvise that count as success, a second Advise, and a release on
// a thread other than the advising one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tyk/framework/nevo/nlm_events.h"
#include "tyk/framework/nevo/nlm_monitor.h"

namespace nevo_engine_test {
namespace {

// One connection point in its own container, sharing one count; records its calls.
class FakePoint : public IConnectionPoint, public IConnectionPointContainer {
 public:
  // One count serves both interfaces, so a reference taken through either shows in refs.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // lives on the test's stack
  // Only the two connection-point interfaces are answered. Any other IID clears *out and returns
  // E_NOINTERFACE without taking a reference; a success adds one.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid == IID_IConnectionPoint) *out = static_cast<IConnectionPoint*>(this);
    else if (riid == IID_IConnectionPointContainer) *out = static_cast<IConnectionPointContainer*>(this);
    else return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer**) override { return E_NOTIMPL; }
  // Keeps one reference to the latest sink. The cookie is the running advise count, so the first
  // Advise gives cookie 1 and the second gives cookie 2.
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override {
    ++advises;
    sink->AddRef();
    held = sink;
    *cookie = static_cast<DWORD>(advises);
    return S_OK;
  }
  // Records the cookie, but drops the held sink only when told to answer S_OK; on any other answer
  // the sink stays held.
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    ++unadvises;
    last_cookie = cookie;
    if (unadvise_answer == S_OK && held) {
      held->Release();
      held = nullptr;
    }
    return unadvise_answer;
  }
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
  // Hands itself out for any IID with a new reference, and remembers which IID was asked for so
  // the tests can check it.
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
    found = riid;
    AddRef();
    *out = this;
    return S_OK;
  }

  // Atomic because the release in the last test happens on a thread other than the advising one.
  std::atomic<ULONG> refs{0};
  int advises = 0, unadvises = 0;
  DWORD last_cookie = 0;
  HRESULT unadvise_answer = S_OK;
  IUnknown* held = nullptr;
  IID found{};
};

// A sink starts at count zero; the creator's AddRef makes it 1. Each successful QueryInterface
// adds one, so the network sink reaches 3 and three Releases bring it to 0. The refused queries
// add nothing.
TEST(NlmEventsTest, AnswersForItsOwnInterfaceOnly) {
  TykWinNLMMonitor monitor(nullptr, nullptr);
  auto* network = new TykWinNLMNetworkEvents(&monitor, nullptr);
  auto* connection = new TykWinNLMNetworkConnectionEvents(&monitor, nullptr);
  EXPECT_EQ(network->AddRef(), 1u);  // the creator's reference
  connection->AddRef();
  void* out = nullptr;
  EXPECT_EQ(network->QueryInterface(IID_INetworkEvents, &out), S_OK);
  EXPECT_EQ(out, static_cast<INetworkEvents*>(network));
  EXPECT_EQ(network->QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(connection->QueryInterface(IID_INetworkConnectionEvents, &out), S_OK);
  for (const IID* other : {&IID_IDispatch, &IID_INetworkConnectionEvents}) {
    EXPECT_EQ(network->QueryInterface(*other, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(connection->QueryInterface(IID_INetworkEvents, &out), E_NOINTERFACE);
  EXPECT_EQ(network->Release(), 2u);
  EXPECT_EQ(network->Release(), 1u);
  EXPECT_EQ(network->Release(), 0u);  // gone
  connection->Release();
  connection->Release();
}

// For each answer of the point's Unadvise, the case gives the sink's result and whether the sink
// let go of the point. Disconnected and no-connection answers count as success and the point is
// released. Access denied is returned as it is, and the sink keeps the point.
TEST(NlmEventsTest, UnadviseAnswersThatCountAsSuccess) {
  struct Case {
    HRESULT answer;
    HRESULT result;
    bool point_released;
  } cases[] = {
      {S_OK, S_OK, true},
      {RPC_E_DISCONNECTED, S_OK, true},
      {CONNECT_E_NOCONNECTION, S_OK, true},
      {E_ACCESSDENIED, E_ACCESSDENIED, false},
  };
  TykWinNLMMonitor monitor(nullptr, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // A new point for each case keeps counts and cookies apart; it lives on the stack because its
    // Release never deletes.
    FakePoint point;
    auto* sink = new TykWinNLMNetworkEvents(&monitor, nullptr);
    sink->AddRef();
    ASSERT_EQ(sink->Advise(static_cast<IConnectionPointContainer*>(&point)), S_OK);
    EXPECT_EQ(point.found, IID_INetworkEvents);
    point.unadvise_answer = c.answer;
    EXPECT_EQ(sink->Unadvise(), c.result);
    EXPECT_EQ(point.last_cookie, 1u);
    EXPECT_EQ(point.refs == 0, c.point_released);
    point.unadvise_answer = S_OK;
    if (point.held) point.held->Release();
    point.held = nullptr;
    sink->Unadvise();
    sink->Release();
    EXPECT_EQ(point.refs, 0u);
  }
}

// A second Advise first unadvises cookie 1 and then advises again, getting cookie 2.
// Advise(nullptr) is refused with E_INVALIDARG and leaves that registration in place, as the final
// Unadvise of cookie 2 shows.
TEST(NlmEventsTest, SecondAdviseDropsTheFirstRegistration) {
  TykWinNLMMonitor monitor(nullptr, nullptr);
  FakePoint point;
  auto* sink = new TykWinNLMNetworkConnectionEvents(&monitor, nullptr);
  sink->AddRef();
  ASSERT_EQ(sink->Advise(static_cast<IConnectionPointContainer*>(&point)), S_OK);
  ASSERT_EQ(sink->Advise(static_cast<IConnectionPointContainer*>(&point)), S_OK);
  EXPECT_EQ(point.found, IID_INetworkConnectionEvents);
  EXPECT_EQ(point.advises, 2);
  EXPECT_EQ(point.unadvises, 1);
  EXPECT_EQ(point.last_cookie, 1u);
  EXPECT_EQ(sink->Advise(nullptr), E_INVALIDARG);
  EXPECT_EQ(sink->Unadvise(), S_OK);
  EXPECT_EQ(point.last_cookie, 2u);
  sink->Release();
  EXPECT_EQ(point.refs, 0u);
}

// Unadvise from another thread returns S_OK without calling the point's Unadvise, yet the sink
// still releases the point. The point's own reference to the sink is left in place, so it is
// dropped by hand afterwards.
TEST(NlmEventsTest, UnadviseOffTheAdvisingThreadSkipsTheCall) {
  TykWinNLMMonitor monitor(nullptr, nullptr);
  FakePoint point;
  auto* sink = new TykWinNLMNetworkEvents(&monitor, nullptr);
  sink->AddRef();
  ASSERT_EQ(sink->Advise(static_cast<IConnectionPointContainer*>(&point)), S_OK);
  HRESULT result = E_FAIL;
  std::thread([&] { result = sink->Unadvise(); }).join();
  EXPECT_EQ(result, S_OK);
  EXPECT_EQ(point.unadvises, 0);
  EXPECT_EQ(point.refs, 0u);  // the connection point is let go all the same
  point.held->Release();      // what the manager's side still held
  sink->Release();
}

}  // namespace
}  // namespace nevo_engine_test
