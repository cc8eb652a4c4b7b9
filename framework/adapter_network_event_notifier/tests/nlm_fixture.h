// Pieces the network-list tests share: snapshots built by hand, texts of change records,
// and a listener and a handler that record what they get.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "kq/testing/arrivals.h"
#include "tyk/framework/nevo/network_list_manager.h"
#include "tyk/framework/nevo/nlm_monitor.h"

namespace nevo_engine_test {

GUID guid(const wchar_t* text);
TykWinNLMConnection connection(const wchar_t* id, const wchar_t* adapter, DWORD connectivity, DWORD domain = 0);
TykWinNLMNetwork network(const wchar_t* id, const wchar_t* name, DWORD category,
                         std::vector<TykWinNLMConnection> connections = {}, DWORD connectivity = 0);

// "<type name> <network name> c<category> x<connectivity hex> [<connection id>]".
std::string describe(const TykWinNLMChange& change);
std::vector<std::string> describe(const std::vector<TykWinNLMChange>& changes);

// Takes batches (answer 10) or refuses them (any other answer) and records what came.
class RecordingListener : public TykWinNLMChangeListener {
 public:
  explicit RecordingListener(HRESULT batch_answer = 10) : batch_answer_(batch_answer) {}
  HRESULT OnNLMChange(const TykWinNLMChange& change) override;
  HRESULT OnNLMChanges(const std::vector<TykWinNLMChange>& changes) override;

  std::mutex lock;
  std::vector<std::vector<TykWinNLMChange>> batches;  // whole batches taken
  std::vector<TykWinNLMChange> singles;               // records delivered one by one
  size_t batch_calls = 0;

 private:
  HRESULT batch_answer_;
};

// What a network list manager handed its handler: one text per batch (records joined by
// "; "), and the records themselves.
class ChangeRecorder : public tyk::nevo::network_list_change_handler {
 public:
  void on_network_change(const TykWinNLMChange& change) override;
  void on_network_changes(const std::vector<TykWinNLMChange>& changes) override;

  kq::testing::Arrivals<std::string> batches;
  std::mutex lock;
  std::vector<TykWinNLMChange> records;
};

std::string joined(const std::vector<std::string>& texts);

}  // namespace nevo_engine_test
