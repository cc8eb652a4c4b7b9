// The framework's exceptions. Every one carries a UTF-8 message (possibly none), the
// return address of the code that built it (for diagnostics) and a code: a Win32 error,
// an HRESULT or a status of the raiser's choice, 0xFFFFFFFF when none is given.
#pragma once
#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include "utils/string_format.h"

namespace tyk::exceptions {

inline constexpr unsigned no_code = 0xFFFFFFFFu;

// A wide printf format applied to the arguments, as UTF-8.
std::string format_utf8(const wchar_t* format, ...);

namespace detail {

// One printf argument applied to a narrow or wide format, as UTF-8.
template <class A>
std::string format_one(const char* format, A argument) {
  static_assert(std::is_trivially_copyable_v<A>, "printf arguments are numbers or text pointers");
  std::string out;
  return string_format(out, format, argument);
}
template <class A>
std::string format_one(const wchar_t* format, A argument) {
  static_assert(std::is_trivially_copyable_v<A>, "printf arguments are numbers or text pointers");
  return format_utf8(format, argument);
}

class base : public std::exception {
 public:
  // "Unknown exception" when there is no message.
  const char* what() const noexcept override;
  unsigned code() const noexcept { return code_; }
  const void* return_address() const noexcept { return return_address_; }

 protected:
  // Derived constructors pass the return address they captured themselves.
  base(const void* return_address, unsigned code) noexcept;
  base(const void* return_address, unsigned code, std::string message);
  // A null message gives an exception without one.
  base(const void* return_address, unsigned code, const char* message);
  base(const void* return_address, unsigned code, const wchar_t* message);

 private:
  std::shared_ptr<const std::string> message_;  // immutable, so copies share it
  const void* return_address_;
  unsigned code_;
};

}  // namespace detail

#define TYK_CAPTURE_CALLER __attribute__((noinline))

// A recoverable failure; callers catch it and turn it into a false result or a log line.
class error : public detail::base {
 public:
  TYK_CAPTURE_CALLER error(unsigned code, const char* message);
  TYK_CAPTURE_CALLER explicit error(const char* message);
  TYK_CAPTURE_CALLER explicit error(unsigned code);
  TYK_CAPTURE_CALLER explicit error(const wchar_t* message);
  TYK_CAPTURE_CALLER error(unsigned code, const wchar_t* message);
  // printf-style, one argument: "%s" narrow text, "%ls" wide text, "%d"/"%u"/"%08X" numbers.
  template <class A>
  TYK_CAPTURE_CALLER error(unsigned code, const char* format, A argument)
      : base(__builtin_return_address(0), code, detail::format_one(format, argument)) {}
  // A wide format, the result converted to UTF-8.
  template <class A>
  TYK_CAPTURE_CALLER error(unsigned code, const wchar_t* format, A argument)
      : base(__builtin_return_address(0), code, detail::format_one(format, argument)) {}

 protected:
  error(const void* return_address, unsigned code, std::string message)
      : base(return_address, code, std::move(message)) {}
};

// A broken invariant of the framework.
class fatal : public detail::base {
 public:
  TYK_CAPTURE_CALLER explicit fatal(const char* message);
  TYK_CAPTURE_CALLER fatal(unsigned code, const char* message);
  TYK_CAPTURE_CALLER fatal(unsigned code, const wchar_t* message);
  template <class A>
  TYK_CAPTURE_CALLER fatal(unsigned code, const char* format, A argument)
      : base(__builtin_return_address(0), code, detail::format_one(format, argument)) {}

 protected:
  fatal(const void* return_address, unsigned code, std::string message)
      : base(return_address, code, std::move(message)) {}
};

// Loading a maker's library on first use failed: "Could not delay load dll: <name>",
// the code being the loader's last error.
class delay_load_failed : public error {
 public:
  TYK_CAPTURE_CALLER delay_load_failed(unsigned code, const char* library_name);
};

}  // namespace tyk::exceptions

namespace tyk::mi {

// Binding the imports of a module library failed: "Could not load dll imports".
class load_dll_imports_failed : public tyk::exceptions::error {
 public:
  TYK_CAPTURE_CALLER load_dll_imports_failed();
};

}  // namespace tyk::mi
