/*
 * Packs each report into the parameters of a structured exception raised with flags 0, so it is
 * continuable; a self-dump's code is the base code plus the kind, so kind 1 gives 0x60AA0005.
 */
#include "exceptions/structured_exceptions.h"

#include <windows.h>

#include <cstring>

namespace tyk::exceptions {

void raise_self_dump(uint8_t kind, const char* text) {
  const ULONG_PTR args[] = {text ? std::strlen(text) : 0, reinterpret_cast<ULONG_PTR>(text)};
  RaiseException(self_dump_code + kind, 0, 2, args);
}

void report_structured_exception(_EXCEPTION_POINTERS* pointers) {
  const ULONG_PTR args[] = {reinterpret_cast<ULONG_PTR>(pointers)};
  RaiseException(structured_report_code, 0, 1, args);
}

void raise_at_exit_failure(const std::exception* failure) {
  // sizeof counts the terminating null, so subtracting one gives the 31 characters.
  static const char text[] = "Atexit action throws exception!";
  const ULONG_PTR args[] = {sizeof(text) - 1, reinterpret_cast<ULONG_PTR>(text), reinterpret_cast<ULONG_PTR>(failure)};
  RaiseException(self_dump_code, 0, 3, args);
}

}  // namespace tyk::exceptions
