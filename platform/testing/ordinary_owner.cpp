#include "kq/testing/ordinary_owner.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace kq::testing {

bool as_ordinary_owner(const std::function<void()>& body, std::string* why) {
  bool ran = false;
  std::thread step([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0) {
      *why = std::string("capget: ") + std::strerror(errno);
      return;
    }
    // The raw call changes this thread alone (glibc's wrappers would not broadcast it anyway).
    for (const int power : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      data[CAP_TO_INDEX(power)].effective &= ~CAP_TO_MASK(power);
    if (syscall(SYS_capset, &header, data) != 0) {
      *why = std::string("capset: ") + std::strerror(errno);
      return;
    }
    ran = true;
    body();
  });
  step.join();
  return ran;
}

}  // namespace kq::testing
