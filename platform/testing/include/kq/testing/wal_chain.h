// The machine database's write-ahead log as SQLite's recovery reads it: the frames whose
// salts and cumulative checksums hold, up to the last commit among them, against the
// frames the live connections count as committed (the log index's header). A log whose
// chain breaks before that count loses every commit behind the break once the index is
// rebuilt (the last connection gone), however well the live connections read it now.
#pragma once
#include <cstdint>
#include <string>

namespace kq::testing {

struct WalChain {
  std::string problem;       // empty when the log and its index could be read
  uint32_t committed = 0;    // frames the live index counts as committed (its mxFrame)
  uint32_t recoverable = 0;  // frames recovery keeps: through the last valid commit frame
  uint32_t frames = 0;       // whole frames in the file
  // Every commit the live connections see survives recovery.
  bool whole() const { return problem.empty() && recoverable >= committed; }
};

// Reads "<db_file>-wal" and "<db_file>-shm" (the format on sqlite.org: a 32-byte header,
// frames of a 24-byte header and a page, checksums over the header and each frame). Read
// while no connection writes.
WalChain read_wal_chain(const std::string& db_file);

}  // namespace kq::testing
