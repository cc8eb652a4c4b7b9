/*
 * Keeps each event as one JSON file named by a ten-digit sequence in the client's events folder. A
 * record is written to a temporary file per process and thread, flushed, then moved onto its final
 * name without replacing, so two writers never end up sharing a name. The next sequence per folder
 * lives in g_next under g_lock. It is seeded once from the highest file present and moved forward
 * past what is on disk whenever a move finds its name taken. Readers list the files in ascending
 * sequence through list_records and parse each one; removal treats a file that is already gone as
 * done.
 */
#include "record_store.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>

#include "kq/machine/text.h"

namespace tykreport {

namespace {

// Every record name is these ten digits followed by ".json", fifteen characters in all.
constexpr size_t kDigits = 10;

// The sequence a record file's name holds; 0 for another name.
uint64_t sequence_of(const std::wstring& name) {
  // For example "0000000042.json" gives 42, while "42.json" or "00000000x2.json" give 0; since 0
  // means "not a record", a file named all zeros is never listed.
  if (name.size() != kDigits + 5 || name.compare(kDigits, 5, L".json") != 0) return 0;
  uint64_t sequence = 0;
  for (size_t i = 0; i < kDigits; ++i) {
    if (name[i] < L'0' || name[i] > L'9') return 0;
    sequence = sequence * 10 + static_cast<uint64_t>(name[i] - L'0');
  }
  return sequence;
}

std::wstring record_name(uint64_t sequence) {
  std::wstring digits = std::to_wstring(sequence);
  // Pads with zeros to ten digits, so 42 becomes "0000000042.json"; the padding makes name order
  // and number order agree.
  return std::wstring(kDigits - std::min(kDigits, digits.size()), L'0') + digits + L".json";
}

// Sequence -> file name of every record in the folder.
std::map<uint64_t, std::wstring> list_records(const std::wstring& folder) {
  // std::map keeps the sequences ascending, so callers walk oldest first and rbegin() is the
  // highest.
  std::map<uint64_t, std::wstring> found;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*.json").c_str(), &data);
  // A missing folder or one with no match yields an empty map, not an error.
  if (find == INVALID_HANDLE_VALUE) return found;
  do {
    // The wildcard also matches names such as the temporary files' names if they end in .json;
    // sequence_of returning 0 filters every such name out.
    if (uint64_t sequence = sequence_of(data.cFileName)) found[sequence] = data.cFileName;
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return found;
}

DWORD create_folders(const std::wstring& folder) {
  // An existing path ends the recursion, so only missing levels are created, from the top down.
  if (GetFileAttributesW(folder.c_str()) != INVALID_FILE_ATTRIBUTES) return 0;
  size_t parent = folder.find_last_of(L"\\/");
  // Stops at the drive root: for "C:\a\b" it recurses to "C:\a", whose last slash is at index 2,
  // so "C:" itself is never created.
  if (parent != std::wstring::npos && parent > 2)
    if (DWORD error = create_folders(folder.substr(0, parent))) return error;
  // ERROR_ALREADY_EXISTS counts as success, since another writer may create the same folder
  // between the check and this call.
  if (CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return 0;
  return GetLastError();
}

DWORD write_durably(const std::wstring& path, const std::string& content) {
  // CREATE_ALWAYS overwrites a temporary file left by an earlier failed attempt, and share mode 0
  // keeps others out while it is written.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD written = 0;
  DWORD error = 0;
  if (!WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) ||
      written != content.size() || !FlushFileBuffers(file))
    error = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
  CloseHandle(file);
  return error;
}

// The next sequence per folder in this process; taken names are skipped when moving.
std::mutex g_lock;
std::map<std::wstring, uint64_t> g_next;

// Only the first call per folder scans the disk; later ones count on in memory, so files written
// meanwhile by other processes are seen only through a failed move in append_record.
uint64_t take_sequence(const std::wstring& folder) {
  std::lock_guard<std::mutex> hold(g_lock);
  auto found = g_next.find(folder);
  if (found == g_next.end()) {
    std::map<uint64_t, std::wstring> records = list_records(folder);
    found = g_next.emplace(folder, records.empty() ? 1 : records.rbegin()->first + 1).first;
  }
  return found->second++;
}

}  // namespace

std::wstring events_folder(const std::wstring& client_folder) { return client_folder + L"\\events"; }

DWORD append_record(const std::wstring& client_folder, Json::Value record, uint64_t& sequence) {
  const std::wstring folder = events_folder(client_folder);
  if (DWORD error = create_folders(folder)) return error;
  // Process and thread id keep concurrent writers, in this process or others, off each other's
  // temporary file.
  const std::wstring temporary = folder + L"\\.record-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(GetCurrentThreadId()) + L".tmp";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    sequence = take_sequence(folder);
    // The sequence is part of the content, so every attempt writes the file again with its new
    // number.
    record["sequence"] = Json::UInt64(sequence);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    if (DWORD error = write_durably(temporary, Json::writeString(builder, record) + "\n")) {
      DeleteFileW(temporary.c_str());
      return error;
    }
    // Without replacing: a name another writer took meanwhile makes this one try the next.
    if (MoveFileExW(temporary.c_str(), (folder + L"\\" + record_name(sequence)).c_str(), MOVEFILE_WRITE_THROUGH))
      return 0;
    DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
      DeleteFileW(temporary.c_str());
      return error;
    }
    // Past what is there now, never back: uploaded records are gone, and a number this
    // client used before must not come again.
    std::map<uint64_t, std::wstring> records = list_records(folder);
    std::lock_guard<std::mutex> hold(g_lock);
    // max keeps the counter from going back when this process has already counted past the files
    // now present.
    if (!records.empty()) g_next[folder] = std::max(g_next[folder], records.rbegin()->first + 1);
  }
  DeleteFileW(temporary.c_str());
  // Reached only after 1000 names in a row were taken.
  return ERROR_FILE_EXISTS;
}

// Files that cannot be opened or parsed are skipped without counting toward limit; a limit of 0
// returns nothing.
std::vector<StoredRecord> oldest_records(const std::wstring& client_folder, size_t limit) {
  const std::wstring folder = events_folder(client_folder);
  std::vector<StoredRecord> records;
  for (const auto& [sequence, name] : list_records(folder)) {
    if (records.size() >= limit) break;
    // FILE_SHARE_DELETE lets remove_record delete a record while it is being read here; a file
    // deleted between listing and opening is simply skipped.
    HANDLE file = CreateFileW((folder + L"\\" + name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) continue;
    std::string content;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) content.append(buffer, read);
    CloseHandle(file);
    Json::Value record;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (reader->parse(content.data(), content.data() + content.size(), &record, &errors) && record.isObject())
      records.push_back({sequence, std::move(record)});
  }
  return records;
}

std::vector<Json::Value> read_records(const std::wstring& client_folder) {
  std::vector<Json::Value> records;
  // SIZE_MAX stands for no limit, so every parseable record is returned in sequence order.
  for (StoredRecord& stored : oldest_records(client_folder, SIZE_MAX)) records.push_back(std::move(stored.record));
  return records;
}

DWORD remove_record(const std::wstring& client_folder, uint64_t sequence) {
  if (DeleteFileW((events_folder(client_folder) + L"\\" + record_name(sequence)).c_str())) return 0;
  const DWORD error = GetLastError();
  // Treating a missing file or folder as success lets the same record be removed twice without an
  // error.
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : error;
}

std::string base64(const std::vector<uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters per started group of three bytes: 2 bytes reserve 4, 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t chunk = uint32_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) chunk |= uint32_t(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) chunk |= bytes[i + 2];
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    // A missing byte turns its character into '='. For example, "Ma" (0x4D 0x61) gives the chunk
    // 0x4D6100 and the groups 19, 22 and 4, so the output is "TWE=".
    out += i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

}  // namespace tykreport
