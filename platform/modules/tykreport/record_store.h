// The telemetry client's records: one file per event, "<client folder>\events\<sequence>.json"
// (ten digits, from 1), written under a temporary name, flushed to disk and moved into
// place, so a record is there whole or not at all. Shared by the client and kqmachine.
#pragma once
#include <windows.h>
#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tykreport {

std::wstring events_folder(const std::wstring& client_folder);

// Stores the record under the next free sequence (also written into it as "sequence").
// 0, or the Win32 error of the step that failed (nothing is left behind then).
DWORD append_record(const std::wstring& client_folder, Json::Value record, uint64_t& sequence);

// The records in sequence order; a file that is no JSON object is skipped.
std::vector<Json::Value> read_records(const std::wstring& client_folder);

// The oldest records, at most `limit` of them, each with its sequence (skipped as above).
struct StoredRecord {
  uint64_t sequence = 0;
  Json::Value record;
};
std::vector<StoredRecord> oldest_records(const std::wstring& client_folder, size_t limit);

// Deletes a record: 0, also when it is gone already, or the Win32 error.
DWORD remove_record(const std::wstring& client_folder, uint64_t sequence);

// Standard base64 of bytes.
std::string base64(const std::vector<uint8_t>& bytes);

}  // namespace tykreport
