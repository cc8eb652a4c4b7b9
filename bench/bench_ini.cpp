// Parsing a 10 KiB UTF-16LE ini file into a document, next to its floor: decoding the
// same bytes and splitting them into lines and key/value pairs without sections or
// case-insensitive maps. Loading the file through the lock protocol is measured too.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kq/testing/machine_test.h"
#include "utils/ini_file.h"

namespace {

// About 10 KiB: 24 sections of 10 keys, names in mixed case, in no particular order.
const std::vector<BYTE>& file_bytes() {
  static const std::vector<BYTE> bytes = [] {
    std::wstring text;
    for (int s = 23; s >= 0; --s) {
      text += L"\r\n[Section" + std::to_wstring(s * 7 % 24) + (s % 3 ? L".Child" : L"") + L"]\r\n";
      for (int k = 9; k >= 0; --k)
        text += (k % 2 ? L"Key" : L"KEY") + std::to_wstring(k) + L"=value " + std::to_wstring(s * 100 + k) + L"\r\n";
    }
    std::vector<BYTE> out{0xFF, 0xFE};
    for (wchar_t c : text) {
      out.push_back(static_cast<BYTE>(c));
      out.push_back(static_cast<BYTE>(c >> 8));
    }
    return out;
  }();
  return bytes;
}

void BM_IniParse(benchmark::State& state) {
  const auto& bytes = file_bytes();
  for (auto _ : state) {
    tyk::ini::IniFile doc;
    benchmark::DoNotOptimize(doc.parse_bytes(bytes));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes().size()));
}
BENCHMARK(BM_IniParse);

void BM_LineSplitFloor(benchmark::State& state) {
  const auto& bytes = file_bytes();
  for (auto _ : state) {
    std::wstring text;
    text.reserve(bytes.size() / 2);
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) text.push_back(static_cast<wchar_t>(bytes[i] | bytes[i + 1] << 8));
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    std::wstring_view rest(text);
    while (!rest.empty()) {
      size_t end = rest.find(L'\n');
      std::wstring_view line = rest.substr(0, end);
      rest = end == std::wstring_view::npos ? std::wstring_view() : rest.substr(end + 1);
      if (!line.empty() && line.back() == L'\r') line.remove_suffix(1);
      size_t eq = line.find(L'=');
      if (eq != std::wstring_view::npos) pairs.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    benchmark::DoNotOptimize(pairs.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes().size()));
}
BENCHMARK(BM_LineSplitFloor);

void BM_IniLoadFile(benchmark::State& state) {
  static kq::testing::TempMachine machine;
  const wchar_t* path = L"C:\\ProgramData\\bench.ini";
  HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  WriteFile(h, file_bytes().data(), static_cast<DWORD>(file_bytes().size()), &written, nullptr);
  CloseHandle(h);
  for (auto _ : state) {
    tyk::ini::IniFile doc;
    benchmark::DoNotOptimize(doc.load(path));
  }
}
BENCHMARK(BM_IniLoadFile);

}  // namespace

BENCHMARK_MAIN();
