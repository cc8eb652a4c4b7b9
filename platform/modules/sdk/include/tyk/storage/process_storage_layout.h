// The process-wide storage as every module of a process sees it: one root in the process
// heap, found through a window class of a fixed name whose window procedure is the
// root's address, holding a tree of named pointer-sized cells, each with the type name
// it was stored with. The executable's framework creates and changes it; the maker's
// libraries read what the program published there (the settings stores' folders).
#pragma once
#include <windows.h>

#include <cstddef>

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

// A node of the AVL tree, ordered by strcmp of the keys.
struct tree_node {
  tree_node* parent;
  tree_node* left;
  tree_node* right;
  int height;
  heap_string key;
  void* cell;
  heap_string type_name;
};

struct process_storage_root {
  CRITICAL_SECTION lock;
  struct {
    HANDLE heap;
    tree_node* root;
    size_t count;
  } tree;
  entry empty;
};

inline constexpr wchar_t process_storage_class_name[] = L"{9C7565A2-47C2-4869-B388-8C7F9AD8E577}";

// The root some module of this process registered; null while none has (the last error
// then tells why: ERROR_CLASS_DOES_NOT_EXIST when nobody registered it yet).
process_storage_root* find_process_storage_root();

// The caller holds root->lock. The entry of `name`, or the root's empty entry; an entry
// stored with another type name throws std::bad_cast.
entry find_entry(process_storage_root* root, const char* name, const char* type_name);

}  // namespace tyk::storage
