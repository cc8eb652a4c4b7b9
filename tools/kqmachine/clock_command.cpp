// "kqmachine clock": shows and moves the machine's test clock, which every process of
// the machine reads (see kq_clock.h).
#include <windows.h>

#include <kq_clock.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "commands.h"

namespace kqmachine {

namespace {

int usage() {
  std::fputs(
      "usage: kqmachine clock show\n"
      "       kqmachine clock advance <ms>   time passes awake: every clock moves\n"
      "       kqmachine clock suspend <ms>   the machine sleeps: all clocks but unbiased time move\n",
      stderr);
  return 2;
}

// Accepts only 1 to 15 decimal digits, with no sign or spaces. At most 999,999,999,999,999 fits a
// ULONGLONG, so v * 10 never overflows.
bool parse_ms(const std::wstring& s, ULONGLONG* ms) {
  if (s.empty() || s.size() > 15) return false;
  ULONGLONG v = 0;
  for (wchar_t c : s) {
    if (c < L'0' || c > L'9') return false;
    v = v * 10 + static_cast<ULONGLONG>(c - L'0');
  }
  *ms = v;
  return true;
}

// Prints the two accumulated offsets, then the current readings of each clock, so they can be
// compared.
int show() {
  ULONGLONG awake = 0, asleep = 0, unbiased = 0;
  kq_clock_offsets(&awake, &asleep);
  QueryUnbiasedInterruptTime(&unbiased);
  SYSTEMTIME st;
  GetSystemTime(&st);
  std::printf("advanced %llu ms\n", static_cast<unsigned long long>(awake));
  std::printf("suspended %llu ms\n", static_cast<unsigned long long>(asleep));
  std::printf("tick count %llu ms\n", static_cast<unsigned long long>(GetTickCount64()));
  // Unbiased interrupt time is in 100-ns units; dividing by 10000 gives milliseconds.
  std::printf("unbiased interrupt time %llu ms\n", static_cast<unsigned long long>(unbiased / 10000));
  std::printf("system time %04u-%02u-%02u %02u:%02u:%02u.%03u UTC\n", st.wYear, st.wMonth, st.wDay, st.wHour,
              st.wMinute, st.wSecond, st.wMilliseconds);
  return 0;
}

}  // namespace

int clock_command(const Args& args) {
  if (args.size() == 1 && args[0] == L"show") return show();
  if (args.size() != 2 || (args[0] != L"advance" && args[0] != L"suspend")) return usage();
  ULONGLONG ms = 0;
  // A bad time returns exit code 1 with its own message, not the usage.
  if (!parse_ms(args[1], &ms)) {
    std::fputs("ERROR: the time must be a whole number of milliseconds\n", stderr);
    return 1;
  }
  if (args[0] == L"advance") kq_clock_advance(ms);
  else kq_clock_suspend(ms);
  // Shows the clocks again so the output reflects the move just made.
  return show();
}

}  // namespace kqmachine
