// The names a C++ source defines for itself alone: what an unnamed namespace holds and
// what `static` or `const` gives internal linkage at namespace scope. Two sources compiled
// in one unity batch see each other's; where the names meet, a call can bind to the other
// file's function with no diagnostic (an overload, a default argument).
#pragma once
#include <set>
#include <string>
#include <string_view>

namespace kq::unity {

// Functions, variables and types a source defines with internal linkage. Qualified
// definitions (members, names of other namespaces), prototypes, macros' invocations
// (ALL_CAPS(...)) and operators are left out.
std::set<std::string> file_local_names(std::string_view source);

}  // namespace kq::unity
