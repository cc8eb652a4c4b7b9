// The messaging engine's own exceptions.
#pragma once
#include "exceptions/exceptions.h"

namespace tyk::opm::exceptions {

// Campaign data that is no JSON or whose frame is wrong.
class parse_json_error : public tyk::exceptions::error {
 public:
  using tyk::exceptions::error::error;
};

}  // namespace tyk::opm::exceptions
