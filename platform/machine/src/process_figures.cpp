/*
 * Gets a process's resource figures, either from a row fixed in the process_figures table or, when
 * there is none, live from the host's /proc files. The fixed row is JSON. Both writing and reading
 * walk kFields, so each member is stored and loaded under the same key, while page_faults is
 * handled on its own in both. fix_process_figures stores such a row keyed by pid and start. From
 * then on, process_figures returns that row with fixed set instead of host values.
 */
#include "kq/machine/process_figures.h"

#include <json/value.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kq/machine/json_text.h"

namespace kq::machine {

namespace {

// The fields of a figures record, in storage order.
struct Field {
  const char* name;
  uint64_t ProcessFigures::*member;
};
// A member added here is written and read under its name with no other change; page_faults stays
// outside the table because it is 32-bit.
constexpr Field kFields[] = {
    {"kernel_time", &ProcessFigures::kernel_time},
    {"user_time", &ProcessFigures::user_time},
    {"read_operations", &ProcessFigures::read_operations},
    {"write_operations", &ProcessFigures::write_operations},
    {"other_operations", &ProcessFigures::other_operations},
    {"read_bytes", &ProcessFigures::read_bytes},
    {"write_bytes", &ProcessFigures::write_bytes},
    {"other_bytes", &ProcessFigures::other_bytes},
    {"working_set", &ProcessFigures::working_set},
    {"peak_working_set", &ProcessFigures::peak_working_set},
    {"pages", &ProcessFigures::pages},
    {"shared_pages", &ProcessFigures::shared_pages},
    {"multi_shared_pages", &ProcessFigures::multi_shared_pages},
    {"pagefile_usage", &ProcessFigures::pagefile_usage},
    {"handle_count", &ProcessFigures::handle_count},
    {"thread_count", &ProcessFigures::thread_count},
};

// A missing or unreadable file gives an empty string, which host_figures then rejects because
// there is no ')'.
std::string proc_file(int64_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The host's figures; nullopt when the process is gone.
std::optional<ProcessFigures> host_figures(int64_t pid) {
  const std::string stat = proc_file(pid, "stat");
  // The last ')' is used because the command name inside the parentheses may itself hold ')' or
  // spaces.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields after the name, numbered as in proc(5) from 3.
  std::vector<std::string> f(3);
  // Skipping ')' and the following space makes the first word pushed f[3], the state.
  std::istringstream rest(stat.substr(close + 2));
  for (std::string word; rest >> word;) f.push_back(word);
  // Index 15, the kernel time, must exist.
  if (f.size() <= 15) return std::nullopt;
  ProcessFigures out;
  // Clock ticks become 100-ns units: at 100 ticks per second tick is 100000, so 250 ticks of user
  // time give 25,000,000, that is 2.5 s.
  const uint64_t tick = 10000000 / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  // Minor faults (10) plus major faults (12), cut to 32 bits.
  out.page_faults = static_cast<uint32_t>(std::strtoull(f[10].c_str(), nullptr, 10) + std::strtoull(f[12].c_str(), nullptr, 10));
  out.user_time = std::strtoull(f[14].c_str(), nullptr, 10) * tick;
  out.kernel_time = std::strtoull(f[15].c_str(), nullptr, 10) * tick;

  // I/O: every read and write call of the process (the host only shows its own user's).
  std::istringstream io(proc_file(pid, "io"));
  // Words come in pairs such as "rchar: 1234"; other keys are skipped, and an unreadable file
  // leaves these four fields as they were.
  for (std::string name, value; io >> name >> value;) {
    const uint64_t n = std::strtoull(value.c_str(), nullptr, 10);
    if (name == "rchar:") out.read_bytes = n;
    else if (name == "wchar:") out.write_bytes = n;
    else if (name == "syscr:") out.read_operations = n;
    else if (name == "syscw:") out.write_operations = n;
  }

  // Resident and shared pages, in Windows's page size.
  const uint64_t host_page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  std::istringstream statm(proc_file(pid, "statm"));
  uint64_t size = 0, resident = 0, shared = 0;
  // statm counts in host pages; if it cannot be read, all three stay 0.
  statm >> size >> resident >> shared;
  out.working_set = resident * host_page;
  out.pages = out.working_set / kPageSize;
  out.shared_pages = shared * host_page / kPageSize;
  out.multi_shared_pages = out.shared_pages;
  std::istringstream status(proc_file(pid, "status"));
  // status gives kB, hence the multiplication by 1024; pagefile_usage is the sum of RssAnon and
  // VmSwap.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) out.peak_working_set = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    else if (line.rfind("RssAnon:", 0) == 0 || line.rfind("VmSwap:", 0) == 0)
      out.pagefile_usage += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10) * 1024;
  // VmHWM and statm are read at different moments, so the peak is raised to at least the current
  // working set.
  if (out.peak_working_set < out.working_set) out.peak_working_set = out.working_set;
  return out;
}

}  // namespace

std::optional<ProcessFigures> process_figures(Connection& c, int64_t pid, int64_t start) {
  // The start time keys the row, so a later process given the same pid does not get an earlier
  // one's figures.
  auto& s = c.prepare("SELECT figures FROM process_figures WHERE pid=?1 AND start=?2");
  s.bind(1, pid).bind(2, start);
  std::optional<std::string> fixed;
  if (s.step()) fixed = s.text(0);
  s.reset();
  if (!fixed) return host_figures(pid);
  const Json::Value j = parse_json_text(*fixed);
  ProcessFigures out;
  // A key absent from the JSON reads as 0.
  for (const auto& field : kFields) out.*field.member = j[field.name].asUInt64();
  out.page_faults = j["page_faults"].asUInt();
  out.fixed = true;
  return out;
}

void fix_process_figures(Connection& c, int64_t pid, int64_t start, const ProcessFigures& figures) {
  Json::Value j;
  for (const auto& field : kFields) j[field.name] = Json::UInt64(figures.*field.member);
  j["page_faults"] = figures.page_faults;
  // A row of an earlier process with the pid goes with it.
  c.prepare("DELETE FROM process_figures WHERE pid=?1").bind(1, pid).exec();
  c.prepare("INSERT INTO process_figures(pid, start, figures) VALUES(?1, ?2, ?3)")
      .bind(1, pid)
      .bind(2, start)
      .bind(3, json_text(j))
      .exec();
}

}  // namespace kq::machine
