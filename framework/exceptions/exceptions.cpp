/*
 * Constructors of the framework's exceptions. Each public constructor is noinline and takes
 * __builtin_return_address(0), an address in the code that built the exception, then hands it to
 * base with the code and message. base keeps the message as an immutable shared UTF-8 string,
 * converting wide text first, and leaves it empty for a null pointer.
 */
#include "exceptions/exceptions.h"

#include <windows.h>

#include "utils/string_conv.h"

#define CALLER __builtin_return_address(0)

namespace tyk::exceptions {

namespace detail {

base::base(const void* return_address, unsigned code, std::string message)
    : message_(std::make_shared<const std::string>(std::move(message))),
      return_address_(return_address),
      code_(code) {}

base::base(const void* return_address, unsigned code, const char* message)
    : return_address_(return_address), code_(code) {
  if (message) message_ = std::make_shared<const std::string>(message);
}

base::base(const void* return_address, unsigned code) noexcept : return_address_(return_address), code_(code) {}

base::base(const void* return_address, unsigned code, const wchar_t* message)
    : return_address_(return_address), code_(code) {
  if (message) message_ = std::make_shared<const std::string>(to_narrow<wchar_t>(message, -1, CP_UTF8));
}

// An exception built without a message, or with a null one, reports "Unknown exception".
const char* base::what() const noexcept { return message_ ? message_->c_str() : "Unknown exception"; }

}  // namespace detail

error::error(unsigned code, const char* message) : base(CALLER, code, message) {}
error::error(const char* message) : base(CALLER, no_code, message) {}
error::error(unsigned code) : base(CALLER, code) {}
error::error(const wchar_t* message) : base(CALLER, no_code, message) {}
error::error(unsigned code, const wchar_t* message) : base(CALLER, code, message) {}

fatal::fatal(const char* message) : base(CALLER, no_code, message) {}
fatal::fatal(unsigned code, const char* message) : base(CALLER, code, message) {}
fatal::fatal(unsigned code, const wchar_t* message) : base(CALLER, code, message) {}

// Calls error's protected constructor, so the address kept is this constructor's caller and not
// error's.
delay_load_failed::delay_load_failed(unsigned code, const char* library_name)
    : error(CALLER, code, detail::format_one("Could not delay load dll: %s", library_name)) {}

std::string format_utf8(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring wide;
  wstring_vformat(wide, format, args);
  va_end(args);
  // The wide result is passed with its explicit length rather than scanned for a terminator.
  return to_narrow<wchar_t>(wide.data(), static_cast<int>(wide.size()), CP_UTF8);
}

}  // namespace tyk::exceptions

namespace tyk::mi {

load_dll_imports_failed::load_dll_imports_failed() : error(CALLER, tyk::exceptions::no_code, "Could not load dll imports") {}

}  // namespace tyk::mi
