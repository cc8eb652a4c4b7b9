/*
 * Implements the machine's clocks as host clocks plus test-clock offsets kept in a shared page,
 * and the Win32 time and time-zone calls built on them. page() finds the current machine's page
 * and maps it again when the machine generation changes. change() adds to the page's offsets,
 * bumps its epoch and wakes the watcher thread of each process that maps it. sync(), run by the
 * watcher and by change(), turns offset changes into this process's wait and timer timeline deltas
 * and wakes registered sleepers, while a switch to another page only re-bases. Local times apply
 * the zone read from the machine's registry, cached per machine generation and reloaded after a
 * change-feed event for that key.
 */
#include "clock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "futex.h"
#include "kq/machine/change_feed.h"
#include "kq/machine/machine.h"
#include "kq/machine/power.h"
#include "kq_clock.h"

namespace kq::win32::clock {

namespace {

// The test clock of a machine: <root>/run/clock, one page shared by its processes.
// Offsets only grow; `epoch` is bumped (and futex-woken) after every change.
struct ClockPage {
  // Change counter, bumped after each offset change and used as the futex word that watchers sleep
  // on.
  std::atomic<uint32_t> epoch;
  uint32_t reserved;
  // Advance and suspend totals in 100-ns units; change() only adds to them.
  std::atomic<int64_t> awake;
  std::atomic<int64_t> asleep;
};
// map_page maps exactly 4096 bytes, so the layout must fit in them.
static_assert(sizeof(ClockPage) <= 4096);

constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;  // 1970-01-01 in 100-ns since 1601

// Pages stay mapped for the life of the process (one per machine it used): a reader may
// hold a pointer while another thread switches machines.
std::mutex g_map_mu;
std::atomic<ClockPage*> g_page{nullptr};
std::atomic<uint64_t> g_page_gen{0};

// Opens or creates the clock file, grows it to one page when it is shorter, and maps it shared so
// writes reach every process that maps it; returns null on any failure.
ClockPage* map_page(const std::string& root) {
  std::string dir = root + "/run";
  // The result is ignored: an existing directory is fine, and any real failure shows up in open.
  mkdir(dir.c_str(), 0700);
  std::string file = dir + "/clock";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_size < 4096 && ftruncate(fd, 4096) != 0)) {
    ::close(fd);
    return nullptr;
  }
  // The descriptor can be closed right after mmap because the mapping stays valid without it.
  void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return p == MAP_FAILED ? nullptr : static_cast<ClockPage*>(p);
}

// Re-checks under the lock because another thread may already have mapped the page for this
// generation.
ClockPage* page_slow(uint64_t gen) {
  std::lock_guard lock(g_map_mu);
  if (g_page_gen.load(std::memory_order_acquire) == gen) return g_page.load(std::memory_order_acquire);
  ClockPage* p = nullptr;
  // The clocks never create a machine: a process without one keeps host time.
  std::string root = kq::machine::existing_root();
  if (!root.empty()) p = map_page(root);
  if (!p) {
    // No machine to follow: a private page keeps the clocks running without offsets.
    static ClockPage* fallback = new ClockPage{};
    p = fallback;
  }
  // The page is stored before the generation, so a reader that sees the new generation with
  // acquire also sees the new page.
  g_page.store(p, std::memory_order_release);
  g_page_gen.store(gen, std::memory_order_release);
  return p;
}

// Lock-free while the machine generation is unchanged; a switch costs one mapping under g_map_mu.
ClockPage* page() {
  uint64_t gen = kq::machine::generation();
  if (g_page_gen.load(std::memory_order_acquire) == gen) return g_page.load(std::memory_order_acquire);
  return page_slow(gen);
}

// --- timelines and the watcher -----------------------------------------------------

// Follows one machine's page and turns its offset changes into timeline deltas.
struct Timeline {
  std::mutex mu;
  // Page whose offsets the deltas track; it stays null until the first sync.
  ClockPage* followed = nullptr;
  uint64_t followed_gen = 0;
  // Offsets already turned into deltas; the next sync compares the page against them to find a
  // jump.
  int64_t seen_awake = 0;
  int64_t seen_asleep = 0;
  // Sums of applied deltas in ns: acc_wait gets advances only, and acc_timer gets advances plus
  // suspends.
  std::atomic<int64_t> acc_wait{0};   // ns
  std::atomic<int64_t> acc_timer{0};  // ns
  bool watching = false;

  std::mutex sleepers_mu;
  Waiter* head = nullptr;
};

Timeline& tl() {
  static Timeline* t = new Timeline;  // used by threads that outlive static destruction
  return *t;
}

// Holds sleepers_mu for the whole walk so no waiter is unlinked while it is being woken.
void wake_sleepers() {
  Timeline& t = tl();
  std::lock_guard lock(t.sleepers_mu);
  for (Waiter* w = t.head; w; w = w->next) wake(w);
}

// Brings the timelines up to date with the current machine's page. A machine switch
// re-bases without a jump; a change of the followed page's offsets is a jump.
void sync() {
  Timeline& t = tl();
  ClockPage* old = nullptr;
  bool jumped = false;
  {
    std::lock_guard lock(t.mu);
    uint64_t gen = kq::machine::generation();
    ClockPage* p = page();
    int64_t awake = p->awake.load(std::memory_order_acquire);
    int64_t asleep = p->asleep.load(std::memory_order_acquire);
    // A different page means the machine changed: only the seen offsets are re-based below, so the
    // timelines do not jump by the new machine's totals.
    if (p != t.followed) {
      old = t.followed;
    } else if (awake != t.seen_awake || asleep != t.seen_asleep) {
      // Offsets are in 100-ns units and timelines in ns, hence the factor 100; an advance of 5 ms
      // is 50000 units and adds 5000000 ns to both timelines, while a suspend moves only the timer
      // timeline.
      int64_t da = awake - t.seen_awake, ds = asleep - t.seen_asleep;
      t.acc_wait.fetch_add(da * 100, std::memory_order_acq_rel);
      t.acc_timer.fetch_add((da + ds) * 100, std::memory_order_acq_rel);
      jumped = true;
    }
    t.followed = p;
    t.followed_gen = gen;
    t.seen_awake = awake;
    t.seen_asleep = asleep;
  }
  // The watcher may sleep on the old page; wake it so it follows the new one.
  if (old) futex::wake_all(&old->epoch, true);
  // Sleepers are woken outside t.mu and after the deltas are visible, so their re-check sees the
  // jump.
  if (jumped) wake_sleepers();
}

// Runs on its own thread for the life of the process and syncs each time the followed page's epoch
// moves.
void watcher() {
  prctl(PR_SET_NAME, "kq-clock", 0, 0, 0);
  Timeline& t = tl();
  for (;;) {
    ClockPage* p;
    {
      std::lock_guard lock(t.mu);
      p = t.followed;
    }
    // The epoch is read before sync, so a change made after sync makes the futex wait return at
    // once instead of being missed.
    uint32_t epoch = p->epoch.load(std::memory_order_acquire);
    sync();
    {
      std::lock_guard lock(t.mu);
      // sync may have moved to another page; the loop then reads that page's epoch instead of
      // sleeping on the old one.
      if (t.followed != p) continue;
    }
    // There is no timeout: only an epoch change, or the wake that sync sends on a machine switch,
    // ends the wait.
    futex::wait(&p->epoch, epoch, nullptr, true);
  }
}

// Starts the watcher once, and on each call from a new machine generation re-bases the timelines
// first.
void ensure_watching() {
  Timeline& t = tl();
  {
    std::lock_guard lock(t.mu);
    if (t.watching && t.followed_gen == kq::machine::generation()) return;
  }
  // Running sync before the thread starts gives the watcher a non-null followed page to read.
  sync();
  std::lock_guard lock(t.mu);
  // Checked again under the lock because two callers may both have passed the first check.
  if (t.watching) return;
  try {
    std::thread(watcher).detach();
    t.watching = true;
  } catch (const std::system_error&) {
    // No thread now: waits and timers run on, blind to clock jumps until one starts.
  }
}

int64_t host_ns(clockid_t id) { return futex::now_ns(id); }

}  // namespace

// Raw totals of the current machine, regardless of which deltas this process has applied.
Offsets offsets() {
  ClockPage* p = page();
  return Offsets{p->awake.load(std::memory_order_acquire), p->asleep.load(std::memory_order_acquire)};
}

// Non-positive amounts are ignored, which keeps the offsets growing only.
void change(int64_t hundred_ns, bool asleep) {
  if (hundred_ns <= 0) return;
  ensure_watching();  // the change below is then a jump of this process's timelines
  ClockPage* p = page();
  (asleep ? p->asleep : p->awake).fetch_add(hundred_ns, std::memory_order_acq_rel);
  // The epoch bump and wake let the watcher of every process that maps this page pick up the
  // change; the sync that follows applies it here without waiting for this process's watcher.
  p->epoch.fetch_add(1, std::memory_order_acq_rel);
  futex::wake_all(&p->epoch, true);
  sync();
}

// A timeline value is the host clock plus the accumulated deltas, so it jumps forward with each
// advance that is seen.
int64_t wait_now() { return host_ns(CLOCK_MONOTONIC) + tl().acc_wait.load(std::memory_order_acquire); }
int64_t timer_now() { return host_ns(CLOCK_BOOTTIME) + tl().acc_timer.load(std::memory_order_acquire); }

// Inverts wait_now: after 3 s of advances, timeline value T is reached when the monotonic clock
// reads T minus 3 s.
timespec wait_deadline(int64_t deadline) {
  return futex::to_timespec(deadline - tl().acc_wait.load(std::memory_order_acquire));
}

// The remaining distance is measured on the timer timeline and added to monotonic now; 10 s left
// gives monotonic now plus 10 s, and a past deadline gives monotonic now.
timespec timer_deadline(int64_t deadline) {
  int64_t now = timer_now();
  return futex::to_timespec(host_ns(CLOCK_MONOTONIC) + (deadline > now ? deadline - now : 0));
}

// Pushes the waiter onto the head of a doubly linked list, and listed makes a second add a no-op;
// ensure_watching runs first so that later jumps reach this waiter.
void add_sleeper(Waiter* w) {
  ensure_watching();
  Timeline& t = tl();
  std::lock_guard lock(t.sleepers_mu);
  if (w->listed) return;
  w->prev = nullptr;
  w->next = t.head;
  if (t.head) t.head->prev = w;
  t.head = w;
  w->listed = true;
}

// Unlinks in constant time; a waiter that is not listed is left alone, so a second remove does
// nothing.
void remove_sleeper(Waiter* w) {
  Timeline& t = tl();
  std::lock_guard lock(t.sleepers_mu);
  if (!w->listed) return;
  if (w->prev) w->prev->next = w->next;
  else t.head = w->next;
  if (w->next) w->next->prev = w->prev;
  w->prev = w->next = nullptr;
  w->listed = false;
}

// Host boot-time ns cut to 100-ns units, plus both offsets: 1 s of boot time and a 2 ms advance
// give 10000000 + 20000 = 10020000.
int64_t interrupt_time() {
  ClockPage* p = page();
  return host_ns(CLOCK_BOOTTIME) / 100 + p->awake.load(std::memory_order_relaxed) +
         p->asleep.load(std::memory_order_relaxed);
}

// Leaves out the suspend offset, just as host monotonic time leaves out host suspends.
int64_t unbiased_interrupt_time() {
  ClockPage* p = page();
  return host_ns(CLOCK_MONOTONIC) / 100 + p->awake.load(std::memory_order_relaxed);
}

// Host Unix-epoch time is rebased to 1601 and then moved by both offsets, so simulated suspends
// also advance wall time.
int64_t system_time() {
  ClockPage* p = page();
  return host_ns(CLOCK_REALTIME) / 100 + kFileTimeUnixEpoch + p->awake.load(std::memory_order_relaxed) +
         p->asleep.load(std::memory_order_relaxed);
}

}  // namespace kq::win32::clock

// --- calendar and time zone -----------------------------------------------------------

namespace {

using namespace kq::win32;
namespace clk = kq::win32::clock;

constexpr int64_t k100nsPerMs = 10000;
constexpr int64_t k100nsPerDay = 864000000000LL;
constexpr int64_t kDays1601To1970 = 134774;
// Largest FILETIME accepted, so any value with the top bit set is rejected.
constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFULL;

// Counts from a March-based year so the leap day falls last. For 1970-01-01, y becomes 1969, era
// 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;  // days since 1970-01-01
}

// Inverse of days_from_civil: splits the day count into 400-year eras, rebuilds year, month and
// day, and moves January and February back to the calendar year.
void civil_from_days(int64_t z, int* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned days_in_month(int y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; valid() checks the month before calling this.
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Joins the two FILETIME halves into one 100-ns count, which to_ft splits back.
uint64_t to_u64(const FILETIME& ft) { return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }
FILETIME to_ft(uint64_t v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }

bool valid(const SYSTEMTIME& st) {
  // Rejects out-of-range fields, including a day past the month's length such as 29 February in a
  // non-leap year.
  return st.wYear >= 1601 && st.wYear <= 30827 && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
         st.wDay <= days_in_month(st.wYear, st.wMonth) && st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 &&
         st.wMilliseconds < 1000;
}

// 100-ns units since 1601 (no validation).
int64_t to_ticks(const SYSTEMTIME& st) {
  int64_t days = days_from_civil(st.wYear, st.wMonth, st.wDay) + kDays1601To1970;
  return days * k100nsPerDay +
         ((int64_t(st.wHour) * 60 + st.wMinute) * 60 + st.wSecond) * 10000000LL + int64_t(st.wMilliseconds) * k100nsPerMs;
}

SYSTEMTIME from_ticks(uint64_t t) {
  // Splits the ticks into whole days since 1601 and the remainder within the day.
  int64_t days = static_cast<int64_t>(t / k100nsPerDay);
  int64_t rest = static_cast<int64_t>(t % k100nsPerDay);
  int y;
  unsigned m, d;
  civil_from_days(days - kDays1601To1970, &y, &m, &d);
  SYSTEMTIME st;
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  st.wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  st.wHour = static_cast<WORD>(rest / (3600 * 10000000LL));
  st.wMinute = static_cast<WORD>(rest / (60 * 10000000LL) % 60);
  st.wSecond = static_cast<WORD>(rest / 10000000LL % 60);
  st.wMilliseconds = static_cast<WORD>(rest / k100nsPerMs % 1000);
  return st;
}

// The machine's time zone: HKLM\SYSTEM\CurrentControlSet\Control\TimeZoneInformation, as
// Windows keeps it (UTC when the key is missing). Read once per machine and again after
// the key changes.
struct Zone {
  // The dynamic form also holds the key name; tzi() views its leading part as a
  // TIME_ZONE_INFORMATION.
  DYNAMIC_TIME_ZONE_INFORMATION info{};
};

constexpr wchar_t kZoneKey[] = L"SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation";

std::mutex g_zone_mu;
// The cached zone, which stays valid while g_zone_gen matches the machine generation and
// g_zone_seen_changes matches g_zone_changes.
std::shared_ptr<const Zone> g_zone;
uint64_t g_zone_gen = 0;
// Bumped by the change-feed callback for each registry change under the time-zone key.
std::atomic<uint64_t> g_zone_changes{0};
uint64_t g_zone_seen_changes = 0;

// Reads a REG_SZ into out, truncated to cap - 1 characters and terminated; on any failure out
// keeps its contents.
void read_name(HKEY k, LPCWSTR value, WCHAR* out, size_t cap) {
  WCHAR buf[256] = {};
  // One WCHAR of the buffer is held back so the buffer stays terminated even when the stored
  // string fills it.
  DWORD size = sizeof(buf) - sizeof(WCHAR), type = 0;
  if (RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size) != ERROR_SUCCESS || type != REG_SZ)
    return;
  // The length stops at the first null or at the end of the returned bytes, whichever comes first.
  std::wstring_view v(buf, wcsnlen(buf, size / sizeof(WCHAR)));
  v = v.substr(0, cap - 1);
  v.copy(out, v.size());
  out[v.size()] = 0;
}

// A missing or non-DWORD value reads as 0.
LONG read_long(HKEY k, LPCWSTR value) {
  DWORD v = 0, size = sizeof v, type = 0;
  if (RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<LPBYTE>(&v), &size) != ERROR_SUCCESS || type != REG_DWORD)
    return 0;
  return static_cast<LONG>(v);
}

void read_rule(HKEY k, LPCWSTR value, SYSTEMTIME* out) {
  SYSTEMTIME st{};
  DWORD size = sizeof st, type = 0;
  // The rule is taken only when exactly one SYSTEMTIME came back; otherwise out keeps its value.
  if (RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<LPBYTE>(&st), &size) == ERROR_SUCCESS &&
      size == sizeof st)
    *out = st;
}

// Starts from UTC with zero biases and no rules, which stays in place when the key cannot be
// opened.
std::shared_ptr<const Zone> load_zone() {
  auto z = std::make_shared<Zone>();
  auto& i = z->info;
  std::wstring_view(L"Coordinated Universal Time").copy(i.StandardName, 31);
  std::wstring_view(L"Coordinated Universal Time").copy(i.DaylightName, 31);
  std::wstring_view(L"UTC").copy(i.TimeZoneKeyName, 127);
  // Registry calls may set the last error, so it is saved and restored to keep a time query from
  // changing what the caller sees.
  DWORD saved = GetLastError();
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kZoneKey, 0, KEY_READ, &k) == ERROR_SUCCESS) {
    // Once the key opens, the UTC defaults are cleared, so any value missing from the key stays
    // zero or empty.
    i = DYNAMIC_TIME_ZONE_INFORMATION{};
    i.Bias = read_long(k, L"Bias");
    i.StandardBias = read_long(k, L"StandardBias");
    i.DaylightBias = read_long(k, L"DaylightBias");
    read_name(k, L"StandardName", i.StandardName, 32);
    read_name(k, L"DaylightName", i.DaylightName, 32);
    read_name(k, L"TimeZoneKeyName", i.TimeZoneKeyName, 128);
    read_rule(k, L"StandardStart", &i.StandardDate);
    read_rule(k, L"DaylightStart", &i.DaylightDate);
    i.DynamicDaylightTimeDisabled = read_long(k, L"DynamicDaylightTimeDisabled") != 0;
    RegCloseKey(k);
  }
  SetLastError(saved);
  return z;
}

std::shared_ptr<const Zone> zone() {
  uint64_t gen = kq::machine::generation();
  // The change count is read before loading, so a change that arrives during the load leaves the
  // cache stale and forces another reload on the next call.
  uint64_t changes = g_zone_changes.load(std::memory_order_acquire);
  {
    std::lock_guard lock(g_zone_mu);
    if (g_zone && g_zone_gen == gen && g_zone_seen_changes == changes) return g_zone;
  }
  static uint64_t subscribed_gen = 0;
  bool subscribe = false;
  {
    std::lock_guard lock(g_zone_mu);
    // Subscribes once per machine generation; the flag is set under the lock so two threads do not
    // both subscribe.
    subscribe = subscribed_gen != gen;
    subscribed_gen = gen;
  }
  if (subscribe) {
    // A new machine: follow its registry. (The feed drops subscribers on a switch.)
    try {
      kq::machine::ChangeFeed::subscribe([](const kq::machine::Change& c) {
        // Counts only registry changes whose path contains the key name in upper case.
        if (c.kind.rfind("reg.", 0) == 0 && c.path.find("TIMEZONEINFORMATION") != std::string::npos)
          g_zone_changes.fetch_add(1, std::memory_order_acq_rel);
      });
    } catch (const std::exception&) {
    }
  }
  auto z = load_zone();
  std::lock_guard lock(g_zone_mu);
  g_zone = z;
  g_zone_gen = gen;
  g_zone_seen_changes = changes;
  return z;
}

// UTC instant of a transition rule in `year`; the rule is local time at `bias` minutes
// (UTC = local + bias). Day-in-month form (wYear 0): the wDay-th wDayOfWeek, 5 = last.
int64_t transition(const SYSTEMTIME& rule, int year, LONG bias) {
  SYSTEMTIME st = rule;
  if (rule.wYear == 0) {
    st.wYear = static_cast<WORD>(year);
    int64_t first = days_from_civil(year, rule.wMonth, 1) + kDays1601To1970;
    unsigned first_dow = static_cast<unsigned>((first + 1) % 7);
    // Finds the first matching weekday, adds whole weeks, then steps back while past the month's
    // end. For the second Sunday of March 2024, March 1 is a Friday (5), so day = 1 + (0 + 7 - 5)
    // % 7 + 7 = 10; wDay 5 gives 31, which is still in March.
    unsigned day = 1 + (rule.wDayOfWeek + 7 - first_dow) % 7 + (rule.wDay - 1u) * 7;
    while (day > days_in_month(year, rule.wMonth)) day -= 7;
    st.wDay = static_cast<WORD>(day);
  }
  // The rule is in local time, so adding the bias minutes as 100-ns ticks gives UTC.
  return to_ticks(st) + int64_t(bias) * 60 * 10000000LL;
}

// A zone with no month in either rule has no daylight time.
bool has_dst(const TIME_ZONE_INFORMATION& z) { return z.StandardDate.wMonth != 0 && z.DaylightDate.wMonth != 0; }

bool daylight_at(const TIME_ZONE_INFORMATION& z, int64_t utc) {
  if (!has_dst(z)) return false;
  // The year is taken from the instant's standard-time local date.
  int year = from_ticks(static_cast<uint64_t>(utc - int64_t(z.Bias) * 600000000LL)).wYear;
  // Daylight time starts while standard time is in force and ends while daylight time is, hence
  // the two different biases.
  int64_t dst_start = transition(z.DaylightDate, year, z.Bias + z.StandardBias);
  int64_t std_start = transition(z.StandardDate, year, z.Bias + z.DaylightBias);
  if (dst_start < std_start) return utc >= dst_start && utc < std_start;
  // Daylight time spans the new year here, so it is in force outside the standard period.
  return !(utc >= std_start && utc < dst_start);
}

// Minutes to add to local time for UTC at the instant `utc`.
LONG bias_at(const TIME_ZONE_INFORMATION& z, int64_t utc) {
  return z.Bias + (daylight_at(z, utc) ? z.DaylightBias : z.StandardBias);
}

// Relies on the static_assert below, which makes TIME_ZONE_INFORMATION the leading part of the
// dynamic struct.
const TIME_ZONE_INFORMATION& tzi(const Zone& z) {
  return *reinterpret_cast<const TIME_ZONE_INFORMATION*>(&z.info);
}

int64_t current_bias_ticks() {
  auto z = zone();
  return int64_t(bias_at(tzi(*z), clk::system_time())) * 600000000LL;
}

}  // namespace

static_assert(offsetof(DYNAMIC_TIME_ZONE_INFORMATION, TimeZoneKeyName) == sizeof(TIME_ZONE_INFORMATION));

extern "C" {

// interrupt_time is in 100-ns units, so dividing by 10000 gives milliseconds.
ULONGLONG WINAPI GetTickCount64(void) { return static_cast<ULONGLONG>(clk::interrupt_time() / k100nsPerMs); }
// Keeps only the low 32 bits of the 64-bit count, so the value wraps.
DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(GetTickCount64()); }

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) return fail(ERROR_NOACCESS);
  count->QuadPart = clk::interrupt_time();
  return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* freq) {
  if (!freq) return fail(ERROR_NOACCESS);
  // Matches the 100-ns unit of interrupt_time.
  freq->QuadPart = 10000000;
  return TRUE;
}

BOOL WINAPI QueryUnbiasedInterruptTime(PULONGLONG t) {
  if (!t) return fail(ERROR_INVALID_PARAMETER);
  *t = static_cast<ULONGLONG>(clk::unbiased_interrupt_time());
  return TRUE;
}

void WINAPI QueryInterruptTime(PULONGLONG t) { *t = static_cast<ULONGLONG>(clk::interrupt_time()); }
void WINAPI QueryInterruptTimePrecise(PULONGLONG t) { QueryInterruptTime(t); }
void WINAPI QueryUnbiasedInterruptTimePrecise(PULONGLONG t) {
  *t = static_cast<ULONGLONG>(clk::unbiased_interrupt_time());
}

void WINAPI GetSystemTimeAsFileTime(LPFILETIME ft) { *ft = to_ft(static_cast<uint64_t>(clk::system_time())); }
void WINAPI GetSystemTimePreciseAsFileTime(LPFILETIME ft) { GetSystemTimeAsFileTime(ft); }

void WINAPI GetSystemTime(LPSYSTEMTIME st) { *st = from_ticks(static_cast<uint64_t>(clk::system_time())); }

// Local time is UTC minus the bias in force now; a bias of 60 minutes subtracts 36000000000 ticks.
void WINAPI GetLocalTime(LPSYSTEMTIME st) {
  int64_t now = clk::system_time();
  auto z = zone();
  *st = from_ticks(static_cast<uint64_t>(now - int64_t(bias_at(tzi(*z), now)) * 600000000LL));
}

BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  if (!st || !ft || !valid(*st)) return fail(ERROR_INVALID_PARAMETER);
  *ft = to_ft(static_cast<uint64_t>(to_ticks(*st)));
  return TRUE;
}

BOOL WINAPI FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st || to_u64(*ft) > kMaxFileTime) return fail(ERROR_INVALID_PARAMETER);
  *st = from_ticks(to_u64(*ft));
  return TRUE;
}

BOOL WINAPI FileTimeToLocalFileTime(const FILETIME* ft, LPFILETIME local) {
  if (!ft || !local) return fail(ERROR_INVALID_PARAMETER);
  // Windows applies the bias in force now, whatever the date of the time converted.
  *local = to_ft(to_u64(*ft) - static_cast<uint64_t>(current_bias_ticks()));
  return TRUE;
}

BOOL WINAPI LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME ft) {
  if (!ft || !local) return fail(ERROR_INVALID_PARAMETER);
  *ft = to_ft(to_u64(*local) + static_cast<uint64_t>(current_bias_ticks()));
  return TRUE;
}

DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION out) {
  if (!out) return fail(ERROR_INVALID_PARAMETER, TIME_ZONE_ID_INVALID);
  auto z = zone();
  *out = tzi(*z);
  // Without daylight rules the zone reports unknown rather than standard.
  if (!has_dst(*out)) return TIME_ZONE_ID_UNKNOWN;
  return daylight_at(*out, clk::system_time()) ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

DWORD WINAPI GetDynamicTimeZoneInformation(PDYNAMIC_TIME_ZONE_INFORMATION out) {
  if (!out) return fail(ERROR_INVALID_PARAMETER, TIME_ZONE_ID_INVALID);
  auto z = zone();
  *out = z->info;
  TIME_ZONE_INFORMATION t = tzi(*z);
  if (!has_dst(t)) return TIME_ZONE_ID_UNKNOWN;
  return daylight_at(t, clk::system_time()) ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

BOOL WINAPI SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* utc, LPSYSTEMTIME local) {
  if (!utc || !local || !valid(*utc)) return fail(ERROR_INVALID_PARAMETER);
  auto z = zone();
  // A null zone argument means the machine's zone.
  const TIME_ZONE_INFORMATION& t = tz ? *tz : tzi(*z);
  int64_t u = to_ticks(*utc);
  *local = from_ticks(static_cast<uint64_t>(u - int64_t(bias_at(t, u)) * 600000000LL));
  return TRUE;
}

BOOL WINAPI TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* local, LPSYSTEMTIME utc) {
  if (!utc || !local || !valid(*local)) return fail(ERROR_INVALID_PARAMETER);
  auto z = zone();
  const TIME_ZONE_INFORMATION& t = tz ? *tz : tzi(*z);
  int64_t l = to_ticks(*local);
  // Tries standard time first, and if that UTC instant falls in daylight time, uses the daylight
  // bias instead.
  int64_t u = l + int64_t(t.Bias + t.StandardBias) * 600000000LL;
  if (daylight_at(t, u)) u = l + int64_t(t.Bias + t.DaylightBias) * 600000000LL;
  *utc = from_ticks(static_cast<uint64_t>(u));
  return TRUE;
}

// --- the test clock -------------------------------------------------------------------

void kq_clock_advance(ULONGLONG ms) { clk::change(static_cast<int64_t>(ms) * k100nsPerMs, false); }
// The interrupt time is read before the change, so the recorded sleep runs from that time to that
// time plus ms.
void kq_clock_suspend(ULONGLONG ms) {
  int64_t slept_at = clk::interrupt_time();
  clk::change(static_cast<int64_t>(ms) * k100nsPerMs, true);
  // What CallNtPowerInformation answers for LastSleepTime and LastWakeTime.
  if (!ms) return;
  try {
    // A failure to record is reported on stderr, and the clock change already made stays in place.
    kq::machine::power::record_sleep(static_cast<uint64_t>(slept_at),
                                     static_cast<uint64_t>(slept_at + static_cast<int64_t>(ms) * k100nsPerMs));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kq_clock_suspend exception: %s\n", e.what());
  }
}

// Null pointers are skipped, and the 100-ns totals are truncated to whole milliseconds.
void kq_clock_offsets(PULONGLONG awake_ms, PULONGLONG asleep_ms) {
  clk::Offsets o = clk::offsets();
  if (awake_ms) *awake_ms = static_cast<ULONGLONG>(o.awake / k100nsPerMs);
  if (asleep_ms) *asleep_ms = static_cast<ULONGLONG>(o.asleep / k100nsPerMs);
}

}  // extern "C"
