// The data classes' failures in the program: the framework's error (code 0xFFFFFFFF).
#include "exceptions/exceptions.h"
#include "tyk/serialization/data.h"

namespace tyk::serialization::detail {

void throw_data_error(const std::string& message) { throw tyk::exceptions::error(message.c_str()); }

}  // namespace tyk::serialization::detail
