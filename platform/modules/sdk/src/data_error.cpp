// The data classes' failures in the maker's libraries: a standard runtime error (the
// program throws its own framework error instead).
#include <stdexcept>

#include "tyk/serialization/data.h"

namespace tyk::serialization::detail {

void throw_data_error(const std::string& message) { throw std::runtime_error(message); }

}  // namespace tyk::serialization::detail
