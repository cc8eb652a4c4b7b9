// Files opened with FILE_FLAG_DELETE_ON_CLOSE, recorded in the machine with the process
// that opened them. Windows deletes such a file when its last handle closes, and a
// process's handles close when it ends, however it ends: here the owner removes the file
// when it closes it or exits, whoever sees the owner's end removes its files, and the
// first use of files by a process removes what owners that ended unseen (killed) left.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "kq/machine/db.h"

namespace kq::machine {

// What tells a file from one made later under its name: the file system hands a freed
// inode number out again at once, and its birth times move by the clock's tick only, so
// a file also carries a random token in an extended attribute where it can. A mark with
// neither token nor birth time tells nothing once its file's last descriptor is closed.
struct FileMark {
  int64_t dev = 0, ino = 0;
  int64_t birth = 0;  // nanoseconds since 1970; 0 where the file system keeps none
  std::string token;  // empty where the file takes no extended attribute
};

// The mark of an open file, giving it a token when it has none (a file opened again keeps
// the token it has).
FileMark mark_file(int fd);
// Removes the file that `host` names only while it is the file `same` accepts, given a
// descriptor of it (O_PATH, the link itself for a symbolic link) and its stat. The name
// is looked up once; it is checked again just before the removal. True when removed.
bool remove_if_same(const std::string& host, const std::function<bool(int fd, const struct stat& st)>& same);

// Records a file of this process by its host path and mark; the record's id.
int64_t record_delete_on_close(const std::string& host, const FileMark& mark);
// Drops a record once its file has been removed by its owner (0: nothing).
void forget_delete_on_close(int64_t id);
// Removes the files of a process (`pid` and `start`) and their records, in `c`. A file
// whose path now names another file is left alone, and so is one that nothing tells from
// another (a mark with neither token nor birth time, unless this process is the owner and
// still holds it), with a line on standard error saying why.
void remove_delete_on_close(Connection& c, int64_t pid, int64_t start);
// Removes the files of every recorded owner that no longer runs, in `c` (the thread's
// connection as it is being opened: nothing here opens it again).
void remove_orphaned_delete_on_close(Connection& c);

}  // namespace kq::machine
