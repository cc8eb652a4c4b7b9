// The process logger as other components' tests reach it: a test process always has one,
// so its absence is a failure of the test, not a reason to skip logging.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "log/log.h"

namespace tyk::log::testing {

inline std::shared_ptr<ILogger> process_logger() {
  std::shared_ptr<ILogger> logger;
  detail::get_logger(logger);
  EXPECT_TRUE(logger) << "no process logger";
  return logger;
}

}  // namespace tyk::log::testing
