// Files opened with FILE_FLAG_DELETE_ON_CLOSE, recorded in the machine with the process
// that opened them. Windows deletes such a file when its last handle closes, and a
// process's handles close when it ends, however it ends: here the owner removes the file
// when it closes it or exits, whoever sees the owner's end removes its files, and the
// first use of files by a process removes what owners that ended unseen (killed) left.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "kq/machine/db.h"

namespace kq::machine {

// Records a file of this process by its host path and identity; the record's id.
int64_t record_delete_on_close(const std::string& host, dev_t dev, ino_t ino);
// Drops a record once its file has been removed by its owner (0: nothing).
void forget_delete_on_close(int64_t id);
// Removes the files of a process (`pid` and `start`) and their records, in `c`. A file
// whose path now names another file is left alone.
void remove_delete_on_close(Connection& c, int64_t pid, int64_t start);
// Removes the files of every recorded owner that no longer runs, in `c` (the thread's
// connection as it is being opened: nothing here opens it again).
void remove_orphaned_delete_on_close(Connection& c);

}  // namespace kq::machine
