/*
 * Builds the battery report HTML from a ReportInput in one pass. points_of first folds the sample
 * history into a timeline of Points, each summing every battery's latest sample at one moment and
 * ending with a point for now; every later section reads only that timeline. stats totals time and
 * drain over any window of it, drains_of cuts it into continuous stretches on battery, and life
 * turns a window's totals into an estimate. render_battery_report appends the sections in a fixed
 * order using the text helpers, with the estimate over the whole history last.
 */
#include "battery_report.h"

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

namespace powercfg {

namespace {

using kq::machine::batteries::Sample;

// A FILETIME tick is 100 ns, so a second is ten million ticks; durations are divided by this
// before hms formats them.
constexpr int64_t kSecond = 10000000;  // FILETIME units
constexpr int64_t kDay = 86400 * kSecond;
// Length of each period in the usage, capacity and estimate tables.
constexpr int64_t kWeek = 7 * kDay;

// The system's batteries together at one moment.
struct Point {
  int64_t time = 0;
  bool ac = true;
  bool present = false;
  // Sums over the batteries present at that moment, in the units of the samples.
  uint64_t remaining = 0, full = 0, designed = 0;
  // Needs both no AC and a battery; a point with neither is counted in no time total by stats.
  bool on_battery() const { return !ac && present; }
};

// One point per moment the history changed, and one for now.
std::vector<Point> points_of(const ReportInput& in) {
  std::vector<Point> out;
  // Keyed by battery id and holding each battery's most recent sample, so a point sums one sample
  // per battery, not just the one that changed.
  std::map<int, Sample> latest;
  auto push = [&](int64_t time, bool ac) {
    Point p;
    p.time = time;
    p.ac = ac;
    for (const auto& [id, s] : latest) {
      if (!s.present) continue;
      p.present = true;
      p.remaining += s.remaining;
      p.full += s.full;
      p.designed += s.designed;
    }
    // Samples sharing a timestamp collapse into one point and the last one wins, so two batteries
    // sampled together give one point holding both; the closing point for now also replaces a
    // history point stamped exactly now.
    if (!out.empty() && out.back().time == time)
      out.back() = p;
    else
      out.push_back(p);
  };
  for (const auto& s : in.history) {
    // History is oldest first, so the first sample later than now ends the loop.
    if (s.time > in.now) break;
    latest[s.battery] = s;
    push(s.time, s.ac_online);
  }
  // The closing point must reflect only the installed batteries, so history samples are dropped; a
  // battery seen only in history no longer adds to it.
  latest.clear();
  for (const auto& b : in.batteries) {
    Sample s;
    s.battery = b.id;
    s.remaining = b.remaining_capacity;
    s.full = b.full_capacity;
    s.designed = b.designed_capacity;
    latest[b.id] = s;
  }
  // Because this point is always pushed, the result is never empty and the last history point gets
  // a segment end.
  push(in.now, in.ac_online);
  return out;
}

// Time on battery and on AC, and the energy drained, within [from, to); the capacities
// are those of the last point before `to`.
struct Stats {
  int64_t battery = 0, ac = 0;  // FILETIME units
  double drained = 0;           // mWh
  uint64_t full = 0, designed = 0;
};

// Each consecutive pair of points is a segment with the state of its first point; only the part
// inside [from, to) counts.
Stats stats(const std::vector<Point>& p, int64_t from, int64_t to) {
  Stats s;
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    int64_t t0 = p[i].time, t1 = p[i + 1].time;
    // Example: a segment from 10:00 to 12:00 and a window from 11:00 give an overlap of one hour;
    // a negative or zero overlap means no intersection.
    int64_t overlap = std::min(t1, to) - std::max(t0, from);
    if (overlap <= 0) continue;
    if (p[i].ac) {
      s.ac += overlap;
    } else if (p[i].present) {
      s.battery += overlap;
      // Only falls in charge count, prorated by overlap: 1,000 mWh lost over a two-hour segment
      // with one hour inside the window adds 500. A rise while charging adds nothing.
      if (p[i + 1].present && p[i].remaining > p[i + 1].remaining)
        s.drained += static_cast<double>(p[i].remaining - p[i + 1].remaining) * overlap / (t1 - t0);
    }
  }
  // The capacities come from the last present point before `to`; with none they stay 0, which
  // percent and life treat as missing.
  for (const auto& q : p)
    if (q.time < to && q.present) {
      s.full = q.full;
      s.designed = q.designed;
    }
  return s;
}

// Seconds a capacity lasts at the drain observed; none without a drain.
std::optional<int64_t> life(uint64_t capacity, const Stats& s) {
  // No estimate below 1 mWh drained, without battery time, or for a zero capacity, which also
  // keeps the division finite.
  if (s.drained < 1 || s.battery <= 0 || !capacity) return std::nullopt;
  // Capacity times seconds on battery over energy drained. Example: 40,000 mWh, 3,600 s and 10,000
  // mWh drained give 14,400 s, shown as 4:00:00.
  long double seconds = static_cast<long double>(capacity) * s.battery / kSecond / s.drained;
  return static_cast<int64_t>(std::floor(seconds));
}

// A continuous stretch on battery.
struct Drain {
  int64_t start = 0, duration = 0;
  uint64_t drained = 0, full = 0;
};

// Consecutive on-battery segments merge into one Drain; any segment off battery closes it. The
// last point only ends segments, so it never opens a drain.
std::vector<Drain> drains_of(const std::vector<Point>& p) {
  std::vector<Drain> out;
  bool open = false;
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    if (!p[i].on_battery()) {
      open = false;
      continue;
    }
    // The capacity at the drain's first point is the denominator of its percentage.
    if (!open) out.push_back(Drain{p[i].time, 0, 0, p[i].full});
    open = true;
    // Duration counts every segment of the stretch, while drained adds only falls in charge, in
    // whole mWh.
    out.back().duration += p[i + 1].time - p[i].time;
    if (p[i + 1].present && p[i].remaining > p[i + 1].remaining)
      out.back().drained += p[i].remaining - p[i + 1].remaining;
  }
  return out;
}

// --- text ---------------------------------------------------------------------------

std::string escape(const std::string& s) {
  // Covers the characters that would end text or a double-quoted attribute; other bytes, including
  // UTF-8, pass unchanged.
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

SYSTEMTIME local(int64_t t) {
  // The signed 64-bit time is split into the low and high DWORDs of a FILETIME.
  FILETIME u{static_cast<DWORD>(t), static_cast<DWORD>(static_cast<uint64_t>(t) >> 32)}, l{};
  SYSTEMTIME st{};
  FileTimeToLocalFileTime(&u, &l);
  FileTimeToSystemTime(&l, &st);
  return st;
}

int64_t local_bias(int64_t t) {
  FILETIME u{static_cast<DWORD>(t), static_cast<DWORD>(static_cast<uint64_t>(t) >> 32)}, l{};
  FileTimeToLocalFileTime(&u, &l);
  // Local time minus UTC in FILETIME units at `t`; at UTC+2 this is 2 * 3600 * kSecond.
  return static_cast<int64_t>((uint64_t{l.dwHighDateTime} << 32) | l.dwLowDateTime) - t;
}

std::string date(int64_t t) {
  SYSTEMTIME st = local(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", st.wYear, st.wMonth, st.wDay);
  return buf;
}

std::string date_time(int64_t t) {
  SYSTEMTIME st = local(t);
  char buf[96];
  std::snprintf(buf, sizeof buf, "<span class=\"date\">%s </span><span class=\"time\">%02u:%02u:%02u</span>",
                date(t).c_str(), st.wHour, st.wMinute, st.wSecond);
  return buf;
}

std::string number(uint64_t v) {
  // Commas go before every digit with a multiple of three digits after it: 1234567 becomes
  // 1,234,567.
  std::string digits = std::to_string(v), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string mwh(uint64_t v) { return number(v) + " mWh"; }

std::string percent(uint64_t part, uint64_t whole) {
  // Rounds half up: 333 of 1,000 gives (33,300 + 500) / 1,000 = 33 %. A zero whole prints "-".
  return whole ? std::to_string((part * 100 + whole / 2) / whole) + " %" : std::string("-");
}

// Hours unpadded, minutes and seconds in two digits: 5:07:09.
std::string hms(int64_t seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return buf;
}

std::string hms_cell(std::optional<int64_t> seconds) {
  return seconds ? "<td class=\"hms\">" + hms(*seconds) + "</td>" : std::string("<td class=\"nullValue\">-</td>");
}

// The active estimates at full charge and at design capacity; this system has no
// connected standby.
std::string estimate_cells(const Stats& s) {
  // Five cells, matching the header of the estimate table: full charge active, its standby, a
  // spacer, design capacity active, its standby.
  return hms_cell(life(s.full, s)) + "<td class=\"nullValue\">-</td><td class=\"mid\">&nbsp;</td>" +
         hms_cell(life(s.designed, s)) + "<td class=\"nullValue\">-</td>";
}

const char kStyle[] =
    "body{font-family:Segoe UI Light;letter-spacing:0.02em;background-color:#181818;color:#F0F0F0;margin-left:5.5em}"
    "h1{font-size:3em}h2{font-size:1.5em;margin-top:4em}table{border-width:1px;border-spacing:0;margin-top:1em}"
    "thead{font-weight:bold;color:#0096D6}td{padding-right:2em}.label{color:#707070}.hms,.mw,.percent{text-align:right}"
    ".nullValue{text-align:center;color:#707070}.centered{text-align:center}.explanation{color:#909090;font-size:0."
    "9em}";

}  // namespace

std::string render_battery_report(const ReportInput& in) {
  std::vector<Point> p = points_of(in);
  // The recent sections show points at or after this start.
  int64_t window = in.now - in.duration_days * kDay;
  std::string h;
  h.reserve(16384);
  h += "<!DOCTYPE html>\n<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n";
  h += "<title>Battery report</title>\n<style>";
  h += kStyle;
  h += "</style>\n</head>\n<body>\n<h1>Battery report</h1>\n<table>\n";
  auto row = [&](const char* label, const std::string& value) {
    // The label is inserted as is; callers escape input values, while date_time returns markup on
    // purpose.
    h += std::string("<tr><td class=\"label\">") + label + "</td><td>" + value + "</td></tr>\n";
  };
  row("COMPUTER NAME", escape(in.computer_name));
  row("SYSTEM PRODUCT NAME", escape(in.system_product));
  row("BIOS", escape(in.bios));
  row("OS BUILD", escape(in.os_build));
  row("PLATFORM ROLE", "Mobile");
  row("CONNECTED STANDBY", "Not supported");
  row("REPORT TIME", date_time(in.now));
  h += "</table>\n";

  h += "<h2>Installed batteries</h2>\n<div class=\"explanation\">Information about each currently installed "
       "battery</div>\n";
  h += "<table>\n<thead><tr><td>&nbsp;</td>";
  // Columns follow in.batteries and are numbered from 1; battery_row emits one cell per battery in
  // the same order, keeping rows aligned.
  for (size_t i = 0; i < in.batteries.size(); ++i) h += "<td>BATTERY " + std::to_string(i + 1) + "</td>";
  h += "</tr></thead>\n";
  auto battery_row = [&](const char* label, auto value_of) {
    h += std::string("<tr><td><span class=\"label\">") + label + "</span></td>";
    for (const auto& b : in.batteries) h += "<td>" + value_of(b) + "</td>";
    h += "</tr>\n";
  };
  using kq::machine::power::Battery;
  battery_row("NAME", [](const Battery& b) { return escape(b.name); });
  battery_row("MANUFACTURER", [](const Battery& b) { return escape(b.manufacturer); });
  battery_row("SERIAL NUMBER", [](const Battery& b) { return escape(b.serial); });
  battery_row("CHEMISTRY", [](const Battery& b) { return escape(b.chemistry); });
  battery_row("DESIGN CAPACITY", [](const Battery& b) { return mwh(b.designed_capacity); });
  battery_row("FULL CHARGE CAPACITY", [](const Battery& b) { return mwh(b.full_capacity); });
  battery_row("CYCLE COUNT", [](const Battery& b) { return std::to_string(b.cycle_count); });
  h += "</table>\n";

  std::string days = std::to_string(in.duration_days) + (in.duration_days == 1 ? " day" : " days");
  h += "<h2>Recent usage</h2>\n<div class=\"explanation\">Power states over the last " + days + "</div>\n";
  h += "<table>\n<thead><tr><td>START TIME</td><td class=\"centered\">STATE</td><td class=\"centered\">SOURCE</td>"
       "<td colspan=\"2\" class=\"centered\">CAPACITY REMAINING</td></tr></thead>\n";
  // The closing point for now starts no segment and gets no row; each row shows the state that
  // begins at its point.
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i].time < window) continue;
    h += std::string("<tr class=\"") + (p[i].ac ? "ac" : "dc") + "\"><td class=\"dateTime\">" + date_time(p[i].time) +
         "</td><td class=\"state\">Active</td><td class=\"acdc\">" + (p[i].ac ? "AC" : "Battery") + "</td>";
    if (p[i].present)
      h += "<td class=\"percent\">" + percent(p[i].remaining, p[i].full) + "</td><td class=\"mw\">" +
           mwh(p[i].remaining) + "</td>";
    else
      h += "<td class=\"nullValue\">-</td><td class=\"nullValue\">-</td>";
    h += "</tr>\n";
  }
  h += "</table>\n";

  h += "<h2>Battery usage</h2>\n<div class=\"explanation\">Battery drains over the last " + days + "</div>\n";
  h += "<table>\n<thead><tr><td>START TIME</td><td class=\"centered\">STATE</td><td class=\"centered\">DURATION</td>"
       "<td colspan=\"2\" class=\"centered\">ENERGY DRAINED</td></tr></thead>\n";
  for (const auto& d : drains_of(p)) {
    // A drain that ends after the window starts is kept even if it began earlier, so its start
    // time may precede the window.
    if (d.start + d.duration <= window) continue;
    // Durations are truncated to whole seconds.
    h += "<tr><td class=\"dateTime\">" + date_time(d.start) + "</td><td class=\"state\">Active</td><td class=\"hms\">" +
         hms(d.duration / kSecond) + "</td><td class=\"percent\">" + percent(d.drained, d.full) +
         "</td><td class=\"mw\">" + mwh(d.drained) + "</td></tr>\n";
  }
  h += "</table>\n";

  // Weekly periods from the local midnight before the first record.
  int64_t first = p.front().time;
  // p.front() exists because points_of always ends with the point for now.
  int64_t bias = local_bias(first);
  // Rounds down to local midnight: with first at 01:30 UTC and a bias of +2 h, local 03:30 loses
  // 3.5 h, so start is 22:00 UTC the day before.
  int64_t start = (first + bias) - (first + bias) % kDay - bias;
  std::vector<std::pair<int64_t, int64_t>> periods;
  // Weeks from start, the last one cut at now; if start equals now there is no period.
  for (int64_t a = start; a < in.now; a += kWeek) periods.emplace_back(a, std::min(a + kWeek, in.now));
  auto period_cell = [&](const std::pair<int64_t, int64_t>& r) {
    // The end printed is the exclusive end, the date that starts the next period, so consecutive
    // periods share a date.
    return "<td class=\"dateTime\">" + date(r.first) + " - " + date(r.second) + "</td>";
  };

  h += "<h2>Usage history</h2>\n<div class=\"explanation\">History of system usage on AC and battery</div>\n";
  h += "<table>\n<thead><tr><td>PERIOD</td><td class=\"centered\">BATTERY DURATION</td><td class=\"centered\">AC "
       "DURATION</td>"
       "</tr></thead>\n";
  for (const auto& r : periods) {
    Stats s = stats(p, r.first, r.second);
    h += "<tr>" + period_cell(r) + "<td class=\"hms\">" + hms(s.battery / kSecond) + "</td><td class=\"hms\">" +
         hms(s.ac / kSecond) + "</td></tr>\n";
  }
  h += "</table>\n";

  h += "<h2>Battery capacity history</h2>\n<div class=\"explanation\">Charge capacity history of the system's "
       "batteries</div>\n";
  h += "<table>\n<thead><tr><td>PERIOD</td><td class=\"centered\">FULL CHARGE CAPACITY</td>"
       "<td class=\"centered\">DESIGN CAPACITY</td></tr></thead>\n";
  for (const auto& r : periods) {
    Stats s = stats(p, r.first, r.second);
    // Capacities are the last ones known before the period ends, not averages.
    h += "<tr>" + period_cell(r) + "<td class=\"mw\">" + mwh(s.full) + "</td><td class=\"mw\">" + mwh(s.designed) +
         "</td></tr>\n";
  }
  h += "</table>\n";

  h += "<h2>Battery life estimates</h2>\n<div class=\"explanation\">Battery life estimates based on observed "
       "drains</div>\n";
  h += "<table>\n<thead><tr><td>PERIOD</td><td colspan=\"2\" class=\"centered\">AT FULL CHARGE</td><td "
       "class=\"mid\">&nbsp;</td>"
       "<td colspan=\"2\" class=\"centered\">AT DESIGN CAPACITY</td></tr>\n"
       "<tr><td>&nbsp;</td><td class=\"centered\">ACTIVE</td><td class=\"centered\">CONNECTED STANDBY</td>"
       "<td class=\"mid\">&nbsp;</td><td class=\"centered\">ACTIVE</td><td class=\"centered\">CONNECTED "
       "STANDBY</td></tr>"
       "</thead>\n";
  for (const auto& r : periods) h += "<tr>" + period_cell(r) + estimate_cells(stats(p, r.first, r.second)) + "</tr>\n";
  h += "</table>\n";
  // The whole history last: readers take the final two estimates of the file.
  h += "<div class=\"explanation\">Current estimate of battery life based on all observed drains since OS "
       "install</div>\n";
  // The end is now + 1 so the point at exactly now counts as before `to` and supplies the current
  // capacities.
  h += "<table>\n<tr><td class=\"dateTime\">Since OS install</td>" + estimate_cells(stats(p, first, in.now + 1)) +
       "</tr>\n</table>\n</body>\n</html>\n";
  return h;
}

}  // namespace powercfg
