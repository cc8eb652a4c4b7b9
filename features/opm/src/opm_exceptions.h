// The messaging engine's own exceptions.
#pragma once
#include "exceptions/exceptions.h"

namespace tyk::opm::exceptions {

// Campaign data that is no JSON or whose frame is wrong.
class parse_json_error : public tyk::exceptions::error {
 public:
  using tyk::exceptions::error::error;
};

// An engine operation called before the engine was initialized.
class object_is_not_initialized_error : public tyk::exceptions::error {
 public:
  TYK_CAPTURE_CALLER object_is_not_initialized_error() : error("Object has not been initialized yet!") {}
};

// A value of the message state file that a computation needs is missing.
class state_value_not_exist_error : public tyk::exceptions::error {
 public:
  using tyk::exceptions::error::error;
};

}  // namespace tyk::opm::exceptions
