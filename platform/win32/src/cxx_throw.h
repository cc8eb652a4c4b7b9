// The C++ throws that the stand-in turns into first-chance exception records.
#pragma once
#include <typeinfo>

namespace kq::win32 {

// Hands a C++ throw to the vectored handlers as a first-chance 0xE06D7363 record.
void first_chance_throw(void* object, const std::type_info* type);

}  // namespace kq::win32
