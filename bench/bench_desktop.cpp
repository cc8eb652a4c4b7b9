// Reading what the machine keeps of other processes and their windows, next to the
// plainest shared read of the same rows: prepared SQLite statements on a WAL database.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <windows.h>
#include <winternl.h>

#include <string>

#include "kq/testing/machine_test.h"

namespace {

kq::testing::TempMachine& machine() {
  static kq::testing::TempMachine m;
  return m;
}

// A desktop program of the machine with one window, and 19 windows of this process.
struct Desktop {
  PROCESS_INFORMATION pi{};
  Desktop() {
    machine();
    std::wstring line = L"\"C:\\Users\\kqUser\\AppData\\Local\\Microsoft\\OneDrive\\OneDrive.exe\" /background";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    WaitForInputIdle(pi.hProcess, 10000);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.lpszClassName = L"KqBench";
    RegisterClassExW(&wc);
    for (int i = 0; i < 19; ++i)
      CreateWindowExW(0, L"KqBench", L"bench", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  }
  ~Desktop() { TerminateProcess(pi.hProcess, 0); }
};
Desktop& desktop() {
  static Desktop d;
  return d;
}

// What a process optimisation does per window: enumerate, ask the owner and the title.
void BM_EnumWindowsWithOwnerAndTitle(benchmark::State& state) {
  desktop();
  for (auto _ : state) {
    int titled = 0;
    EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
          DWORD pid = 0;
          WCHAR title[10];
          GetWindowThreadProcessId(h, &pid);
          if (GetWindowTextW(h, title, 10) > 0) ++*reinterpret_cast<int*>(p);
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&titled));
    benchmark::DoNotOptimize(titled);
  }
}
BENCHMARK(BM_EnumWindowsWithOwnerAndTitle);

// The command line of another process, read as a 32-bit program reads it (64-bit here):
// basic information, the block, the parameters, the text.
void BM_CommandLineThroughTheProcessBlock(benchmark::State& state) {
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, desktop().pi.dwProcessId);
  for (auto _ : state) {
    PROCESS_BASIC_INFORMATION info{};
    ULONG len = 0;
    NtQueryInformationProcess(h, ProcessBasicInformation, &info, sizeof info, &len);
    uint64_t params = 0;
    SIZE_T got = 0;
    ReadProcessMemory(h, static_cast<BYTE*>(info.PebBaseAddress) + 0x20, &params, 8, &got);
    BYTE s[16];
    ReadProcessMemory(h, reinterpret_cast<LPCVOID>(params + 0x70), s, 16, &got);
    uint16_t bytes;
    uint64_t buffer;
    memcpy(&bytes, s, 2);
    memcpy(&buffer, s + 8, 8);
    WCHAR text[512];
    ReadProcessMemory(h, reinterpret_cast<LPCVOID>(buffer), text, bytes, &got);
    benchmark::DoNotOptimize(text);
  }
  CloseHandle(h);
}
BENCHMARK(BM_CommandLineThroughTheProcessBlock);

struct Floor {
  sqlite3* db = nullptr;
  sqlite3_stmt* rows = nullptr;
  sqlite3_stmt* row = nullptr;
  Floor() {
    std::string path = machine().root() + "/floor.db";
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE TABLE IF NOT EXISTS w(id INTEGER PRIMARY KEY, pid INTEGER, title TEXT);",
                 nullptr, nullptr, nullptr);
    for (int i = 0; i < 20; ++i)
      sqlite3_exec(db, ("INSERT INTO w(pid, title) VALUES(" + std::to_string(i) + ", 'bench')").c_str(), nullptr,
                   nullptr, nullptr);
    sqlite3_prepare_v2(db, "SELECT id, pid, title FROM w ORDER BY id DESC", -1, &rows, nullptr);
    sqlite3_prepare_v2(db, "SELECT title FROM w WHERE id=1", -1, &row, nullptr);
  }
};
Floor& floor_db() {
  static Floor f;
  return f;
}

void BM_Floor_SelectTwentyRows(benchmark::State& state) {
  auto& f = floor_db();
  for (auto _ : state) {
    int n = 0;
    while (sqlite3_step(f.rows) == SQLITE_ROW) n += sqlite3_column_int(f.rows, 1);
    sqlite3_reset(f.rows);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_Floor_SelectTwentyRows);

void BM_Floor_SelectOneRow(benchmark::State& state) {
  auto& f = floor_db();
  for (auto _ : state) {
    sqlite3_step(f.row);
    benchmark::DoNotOptimize(sqlite3_column_text(f.row, 0));
    sqlite3_reset(f.row);
  }
}
BENCHMARK(BM_Floor_SelectOneRow);

}  // namespace

BENCHMARK_MAIN();
