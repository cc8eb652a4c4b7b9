// The machine's record of this process's FILE_FLAG_DELETE_ON_CLOSE files
// (kq/machine/delete_on_close.h): kept from the open to the close, and the files still
// open removed when the process exits.
#pragma once
#include <cstdint>
#include <string>

namespace kq::win32 {

// Records the file open as `fd`; the record's id (0 when the machine could not take it).
int64_t note_delete_on_close(const std::string& host, int fd);
// The file of the record was removed by its handle's close.
void closed_delete_on_close(int64_t id);

}  // namespace kq::win32
