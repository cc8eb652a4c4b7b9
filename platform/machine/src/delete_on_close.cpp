#include "kq/machine/delete_on_close.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "kq/machine/processes.h"

namespace kq::machine {

namespace {

struct Record {
  int64_t id;
  std::string host;
  int64_t dev, ino, pid, start;
};

std::vector<Record> read_records(Statement& s) {
  std::vector<Record> out;
  while (s.step()) out.push_back(Record{s.int64(0), s.text(1), s.int64(2), s.int64(3), s.int64(4), s.int64(5)});
  s.reset();
  return out;
}

// The file goes only while its path still names it: a name used again is another file.
void remove(Connection& c, const Record& r) {
  struct stat st;
  if (::lstat(r.host.c_str(), &st) == 0 && static_cast<int64_t>(st.st_dev) == r.dev &&
      static_cast<int64_t>(st.st_ino) == r.ino)
    ::unlink(r.host.c_str());
  c.prepare("DELETE FROM delete_on_close WHERE id=?1").bind(1, r.id).exec();
}

}  // namespace

int64_t record_delete_on_close(const std::string& host, dev_t dev, ino_t ino) {
  auto& c = db();
  const ProcessInfo& self = self_process();
  c.prepare("INSERT INTO delete_on_close(host, dev, ino, pid, pstart) VALUES(?1, ?2, ?3, ?4, ?5)")
      .bind(1, host)
      .bind(2, static_cast<int64_t>(dev))
      .bind(3, static_cast<int64_t>(ino))
      .bind(4, self.pid)
      .bind(5, self.start)
      .exec();
  return c.last_insert_rowid();
}

void forget_delete_on_close(int64_t id) {
  if (id) db().prepare("DELETE FROM delete_on_close WHERE id=?1").bind(1, id).exec();
}

void remove_delete_on_close(Connection& c, int64_t pid, int64_t start) {
  auto& s = c.prepare("SELECT id, host, dev, ino, pid, pstart FROM delete_on_close WHERE pid=?1 AND pstart=?2");
  s.bind(1, pid).bind(2, start);
  for (const Record& r : read_records(s)) remove(c, r);
}

void remove_orphaned_delete_on_close(Connection& c) {
  // Read first: most openings find nothing to remove and take no write lock.
  std::vector<Record> orphans;
  for (Record& r : read_records(c.prepare("SELECT id, host, dev, ino, pid, pstart FROM delete_on_close")))
    if (!process_running(r.pid, r.start)) orphans.push_back(std::move(r));
  if (orphans.empty()) return;
  Transaction t(c);
  for (const Record& r : orphans) remove(c, r);
  t.commit();
}

}  // namespace kq::machine
