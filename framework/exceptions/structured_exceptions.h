// Raisers of the structured exceptions that the process's crash guard turns into
// self-dumps. Each raise is continuable and always returns to its caller, whether a
// handler saw it or not.
#pragma once
#include <cstdint>
#include <exception>

struct _EXCEPTION_POINTERS;

namespace tyk::exceptions {

inline constexpr unsigned self_dump_code = 0x60AA0004u;       // + kind
inline constexpr unsigned structured_report_code = 0x60AA0006u;

// Code 0x60AA0004 + kind; parameters: the text's length in bytes (0 for null), the text.
void raise_self_dump(uint8_t kind, const char* text);
// Code 0x60AA0006; parameter: the pointers of the structured exception being filtered.
void report_structured_exception(_EXCEPTION_POINTERS* pointers);
// Code 0x60AA0004; parameters: 31, "Atexit action throws exception!", the exception.
void raise_at_exit_failure(const std::exception* failure);

}  // namespace tyk::exceptions
