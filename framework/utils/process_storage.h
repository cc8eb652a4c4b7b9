// Process-wide named values shared by every module of the process (the main executable
// and the maker's libraries it loads, each with its own copy of the framework). The
// root lives in the process heap and is found through a window class of a fixed name,
// whose window procedure is the root's address.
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

namespace tyk::storage {

// Narrow text copied into a heap (null text and length 0 for an empty source).
struct heap_string {
  HANDLE heap;
  char* text;
  size_t length;
};

// What a lookup returns: the value cell (null for a missing name) and the type name.
struct entry {
  void* cell;
  heap_string type_name;
};

struct tree_node;

struct process_storage_root {
  CRITICAL_SECTION lock;
  struct {
    HANDLE heap;
    tree_node* root;
    size_t count;
  } tree;
  entry empty;
};

// The connectors that the main executable exports for modules.
using allocate_connector = void* (*)(HANDLE heap, DWORD flags, SIZE_T size);
using deallocate_connector = BOOL (*)(HANDLE heap, DWORD flags, void* memory);

// Found or created; cached per module. Throws std::system_error for a window-class
// failure and std::bad_alloc when the heap is exhausted.
process_storage_root* get_process_storage_root();

// Under the storage lock: the entry of `name`, or the empty entry; std::bad_cast when
// it holds another type.
entry find_entry(process_storage_root* root, const char* name, const char* type_name);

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
