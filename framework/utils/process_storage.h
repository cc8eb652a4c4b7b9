// Process-wide named values shared by every module of the process (the main executable
// and the maker's libraries it loads, each with its own copy of the framework). The
// root lives in the process heap and is found through a window class of a fixed name,
// whose window procedure is the root's address (the layout is the SDK's, as the maker's
// libraries read it too; find_entry is there).
//
// Values are raw pointer-sized copies (pointers, handles, integers) stored with the
// type name of T; the storage owns only the cell, never what a stored pointer points to.
// Names are case-sensitive narrow strings. Every access takes the storage lock.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <typeinfo>

#include "tyk/storage/process_storage_layout.h"

namespace tyk::storage {

// The connectors that the main executable exports for modules.
using allocate_connector = void* (*)(HANDLE heap, DWORD flags, SIZE_T size);
using deallocate_connector = BOOL (*)(HANDLE heap, DWORD flags, void* memory);

// Found or created; cached per module. Throws std::system_error for a window-class
// failure and std::bad_alloc when the heap is exhausted.
process_storage_root* get_process_storage_root();

// Through the executable's connectors when it has them; std::bad_alloc on failure.
void* heap_alloc(HANDLE heap, size_t size);
void heap_free(HANDLE heap, void* memory);

namespace detail {
void get(const char* name, const char* type_name, void* value, size_t size);
void set(const char* name, const char* type_name, const void* value, size_t size);
void exchange(const char* name, const char* type_name, const void* value, void* previous, size_t size);

template <class T>
constexpr void check_cell_type() {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= sizeof(void*),
                "process storage keeps pointer-sized plain values");
}
}  // namespace detail

// The stored value, or a zero T when the name is missing.
template <class T>
T get(const char* name) {
  detail::check_cell_type<T>();
  T value{};
  detail::get(name, typeid(T).name(), &value, sizeof(T));
  return value;
}

// Stores the value, replacing an earlier value of the same type.
template <class T>
void set(const char* name, T value) {
  detail::check_cell_type<T>();
  detail::set(name, typeid(T).name(), &value, sizeof(T));
}

// Stores the value and returns the previous one (zero when missing), atomically.
template <class T>
T exchange(const char* name, T value) {
  detail::check_cell_type<T>();
  T previous{};
  detail::exchange(name, typeid(T).name(), &value, &previous, sizeof(T));
  return previous;
}

}  // namespace tyk::storage
