/*
 * Builds network-list snapshots by hand for the tests, turns change records into short texts, and
 * records what a listener or a handler receives. guid, connection and network fill the snapshot
 * types from braced id strings. describe and joined produce the texts that tests compare against.
 * RecordingListener and ChangeRecorder guard their vectors with their own mutex, so a test can
 * read them while deliveries arrive.
 */
#include "nlm_fixture.h"

#include <gtest/gtest.h>
#include <objbase.h>

#include <cstdio>

namespace nevo_engine_test {

namespace {

// Unknown types print as "?" rather than failing, so a describe text still forms for any record.
const char* type_name(DWORD type) {
  switch (type) {
    case NameChange: return "NameChange";
    case DescChange: return "DescChange";
    case NetDomainTypeChange: return "NetDomainTypeChange";
    case NetClassChange: return "NetClassChange";
    case NetConnectivityChanged: return "NetConnectivityChanged";
    case NetCategoryChange: return "NetCategoryChange";
    case NetConnectivityDeleted: return "NetConnectivityDeleted";
    case NetConnectivityAdded: return "NetConnectivityAdded";
    case ConnAdapterChange: return "ConnAdapterChange";
    case ConnDomainTypeChange: return "ConnDomainTypeChange";
    case ConnConnectivityChange: return "ConnConnectivityChange";
    case NetAdded: return "NetAdded";
    case NetDeleted: return "NetDeleted";
    default: return "?";
  }
}

// Each wchar_t is copied into a char, so only ASCII text comes through intact; the names and ids
// the tests use are ASCII.
std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

}  // namespace

// A malformed id fails the current test through EXPECT_EQ but still returns the value-initialized
// GUID, so the caller carries on.
GUID guid(const wchar_t* text) {
  GUID g{};
  EXPECT_EQ(CLSIDFromString(text, &g), S_OK) << narrow(text);
  return g;
}

TykWinNLMConnection connection(const wchar_t* id, const wchar_t* adapter, DWORD connectivity, DWORD domain) {
  TykWinNLMConnection c;
  c.connection_id = guid(id);
  c.adapter_id = guid(adapter);
  c.connectivity = connectivity;
  c.domain_type = domain;
  // A connection counts as connected whenever its connectivity is non-zero.
  c.is_connected = connectivity != 0;
  return c;
}

TykWinNLMNetwork network(const wchar_t* id, const wchar_t* name, DWORD category, std::vector<TykWinNLMConnection> connections,
                         DWORD connectivity) {
  TykWinNLMNetwork n;
  n.network_id = guid(id);
  n.name = name;
  n.description = name;
  n.category = category;
  n.network_class = 2;
  n.connectivity = connectivity;
  n.connections = std::move(connections);
  // The network's adapter is the adapter of its first connection, or GUID_NULL when it has no
  // connections.
  n.adapter_id = n.connections.empty() ? GUID_NULL : n.connections.front().adapter_id;
  return n;
}

// A category change on home with category 0 and connectivity 0x240 reads "NetCategoryChange home
// c0 x240". The 160-byte buffer cuts longer texts at 159 characters.
std::string describe(const TykWinNLMChange& change) {
  char line[160];
  std::snprintf(line, sizeof line, "%s %s c%lu x%lx", type_name(change.type), narrow(change.network.name).c_str(),
                static_cast<unsigned long>(change.network.category), static_cast<unsigned long>(change.network.connectivity));
  std::string out = line;
  // Drops the first character and keeps the next eight, so a braced id contributes only its first
  // group, such as 5D3F8A21.
  if (change.connection_id != GUID_NULL) out += " " + narrow(guid_to_upper_text(change.connection_id)).substr(1, 8);
  return out;
}

std::vector<std::string> describe(const std::vector<TykWinNLMChange>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(describe(c));
  return out;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  // The "; " separator goes only between texts, and an empty list gives an empty string.
  for (const auto& t : texts) out += (out.empty() ? "" : "; ") + t;
  return out;
}

HRESULT RecordingListener::OnNLMChange(const TykWinNLMChange& change) {
  std::lock_guard<std::mutex> hold(lock);
  singles.push_back(change);
  // Every single record is accepted with 0, whatever batch answer was chosen.
  return 0;
}

HRESULT RecordingListener::OnNLMChanges(const std::vector<TykWinNLMChange>& changes) {
  std::lock_guard<std::mutex> hold(lock);
  // Every batch call is counted, whether refused or not; only an answer of 10 keeps the batch.
  ++batch_calls;
  if (batch_answer_ == 10) batches.push_back(changes);
  return batch_answer_;
}

void ChangeRecorder::on_network_change(const TykWinNLMChange& change) {
  {
    std::lock_guard<std::mutex> hold(lock);
    // The record is stored before its text arrives in batches, so a test that has waited for the
    // text finds the record too.
    records.push_back(change);
  }
  batches.add(describe(change));
}

void ChangeRecorder::on_network_changes(const std::vector<TykWinNLMChange>& changes) {
  {
    std::lock_guard<std::mutex> hold(lock);
    // A whole batch becomes a single arrival, its record texts joined by "; ", while its records
    // are appended one by one.
    records.insert(records.end(), changes.begin(), changes.end());
  }
  batches.add(joined(describe(changes)));
}

}  // namespace nevo_engine_test
