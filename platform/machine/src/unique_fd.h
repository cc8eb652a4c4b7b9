// A host descriptor closed when its holder goes (-1: none).
#pragma once
#include <unistd.h>

namespace kq::machine {

struct UniqueFd {
  int fd = -1;
  ~UniqueFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace kq::machine
