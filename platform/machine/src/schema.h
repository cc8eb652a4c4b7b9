#pragma once

namespace kq::machine {
extern const char* const kSchema;
}
