/*
 * Keeps process-wide named cells in an AVL tree under one root shared by every module.
 * get_process_storage_root finds that root through its window class, or creates and registers one,
 * and caches it in g_root. The detail entry points take the root's lock and then read or replace a
 * cell. The root, nodes, keys, type names and cells all come from heap_alloc and go back through
 * heap_free. These use the executable's exported connectors when it has them, so every module
 * allocates and frees the same way.
 */
#include "utils/process_storage.h"

#include "utils/critical_section_lock.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

namespace tyk::storage {

namespace {

// Each cell is one pointer wide whatever T is: 8 bytes in a 64-bit process, 4 in a 32-bit one.
constexpr size_t kCellSize = sizeof(void*);

// The executable's connectors, looked up once per module (null when it exports none).
struct connectors {
  allocate_connector allocate;
  deallocate_connector deallocate;
};

const connectors& module_connectors() {
  // Looked up once per module on first use; a function-local static is initialised only once even
  // when threads race to it.
  static const connectors c = [] {
    HMODULE exe = GetModuleHandleW(nullptr);
    return connectors{
        reinterpret_cast<allocate_connector>(GetProcAddress(exe, "tyk_process_storage_allocate_connector")),
        reinterpret_cast<deallocate_connector>(GetProcAddress(exe, "tyk_process_storage_deallocate_connector"))};
  }();
  return c;
}

std::atomic<process_storage_root*> g_root{nullptr};

heap_string make_heap_string(HANDLE heap, const char* text) {
  size_t length = text ? std::strlen(text) : 0;
  // A null or empty text allocates nothing and is kept as a null text of length 0, which text_of
  // reads back as an empty key.
  if (!length) return {heap, nullptr, 0};
  auto* copy = static_cast<char*>(heap_alloc(heap, length + 1));
  std::memcpy(copy, text, length + 1);
  return {heap, copy, length};
}

void free_heap_string(heap_string& s) {
  if (s.text) heap_free(s.heap, s.text);
  s.text = nullptr;
  s.length = 0;
}

const char* text_of(const heap_string& s) { return s.text ? s.text : ""; }

// AVL tree ordered by strcmp of the keys.
int height(const tree_node* n) { return n ? n->height : 0; }
void update_height(tree_node* n) { n->height = 1 + std::max(height(n->left), height(n->right)); }

tree_node* rotate_left(tree_node* x) {
  tree_node* y = x->right;
  x->right = y->left;
  if (y->left) y->left->parent = x;
  y->left = x;
  // Only the parent link is set here; the caller stores the returned node in the old parent's
  // child slot.
  y->parent = x->parent;
  x->parent = y;
  update_height(x);
  update_height(y);
  return y;
}

tree_node* rotate_right(tree_node* y) {
  tree_node* x = y->left;
  y->left = x->right;
  if (x->right) x->right->parent = y;
  x->right = y;
  x->parent = y->parent;
  y->parent = x;
  update_height(y);
  update_height(x);
  return x;
}

// Inserting "a", "b", "c" in that order leaves "a" with balance 2 and a right child that does not
// lean left, so one rotate_left makes "b" the root. With the order "a", "c", "b" the right child
// leans left, so it is rotated right first.
tree_node* rebalance(tree_node* n) {
  update_height(n);
  int balance = height(n->right) - height(n->left);
  if (balance > 1) {
    if (height(n->right->left) > height(n->right->right)) n->right = rotate_right(n->right);
    return rotate_left(n);
  }
  if (balance < -1) {
    if (height(n->left->right) > height(n->left->left)) n->left = rotate_left(n->left);
    return rotate_right(n);
  }
  return n;
}

// Inserts a new node, or swaps cell and type name with an existing one of the same key
// (the old ones come back through the arguments). Returns the subtree's new root.
tree_node* insert(decltype(process_storage_root::tree)& tree, tree_node* n, tree_node* parent, const char* name,
                  void*& cell, heap_string& type_name) {
  // The new node takes over the cell and the type name, and the arguments are emptied so that the
  // caller frees nothing.
  if (!n) {
    heap_string key = make_heap_string(tree.heap, name);
    void* memory;
    // If the node cannot be allocated, the key copied just before is freed and the tree is left
    // unchanged.
    try {
      memory = heap_alloc(tree.heap, sizeof(tree_node));
    } catch (...) {
      free_heap_string(key);
      throw;
    }
    auto* node = new (memory) tree_node{parent, nullptr, nullptr, 1, key, cell, type_name};
    cell = nullptr;
    type_name = {tree.heap, nullptr, 0};
    ++tree.count;
    return node;
  }
  int c = std::strcmp(name, text_of(n->key));
  // On an equal key the values are swapped, so the old cell and type name travel back to
  // insert_or_assign, which frees them.
  if (c == 0) {
    std::swap(n->cell, cell);
    std::swap(n->type_name, type_name);
    return n;
  }
  if (c < 0) n->left = insert(tree, n->left, n, name, cell, type_name);
  else n->right = insert(tree, n->right, n, name, cell, type_name);
  return rebalance(n);
}

// Stores a new cell and type name under `name`; frees whatever they replaced.
void insert_or_assign(process_storage_root* root, const char* name, void* cell, heap_string type_name) {
  find_entry(root, name, text_of(type_name));  // std::bad_cast before anything changes
  root->tree.root = insert(root->tree, root->tree.root, nullptr, name, cell, type_name);
  if (cell) heap_free(root->tree.heap, cell);
  free_heap_string(type_name);
}

void read_value(const entry& e, void* value, size_t size) {
  // An entry with no type name or no cell leaves `value` untouched, so a missing name gives back
  // the caller's zero-initialised T.
  if (e.type_name.length && e.cell) std::memcpy(value, e.cell, size);
}

void write_value(process_storage_root* root, const char* name, const char* type_name, const void* value,
                 size_t size) {
  HANDLE heap = root->tree.heap;
  heap_string type = make_heap_string(heap, type_name);
  void* cell = nullptr;
  try {
    // The cell is zeroed before the copy: a 4-byte int in an 8-byte cell leaves bytes 4 to 7 at 0.
    cell = heap_alloc(heap, kCellSize);
    std::memset(cell, 0, kCellSize);
    std::memcpy(cell, value, size);
    insert_or_assign(root, name, cell, type);
  } catch (...) {
    if (cell) heap_free(heap, cell);
    free_heap_string(type);
    throw;
  }
}

process_storage_root* new_root() {
  HANDLE heap = GetProcessHeap();
  auto* root = static_cast<process_storage_root*>(heap_alloc(heap, sizeof(process_storage_root)));
  // Zeroing gives an empty tree with a null root and a count of 0, and an `empty` entry with no
  // cell.
  std::memset(root, 0, sizeof(*root));
  InitializeCriticalSection(&root->lock);
  root->tree.heap = heap;
  root->empty.type_name.heap = heap;
  return root;
}

void free_root(process_storage_root* root) {
  DeleteCriticalSection(&root->lock);
  heap_free(root->tree.heap, root);
}

}  // namespace

void* heap_alloc(HANDLE heap, size_t size) {
  const connectors& c = module_connectors();
  void* p = c.allocate ? c.allocate(heap, 0, size) : HeapAlloc(heap, 0, size);
  if (!p) throw std::bad_alloc();
  return p;
}

void heap_free(HANDLE heap, void* memory) {
  const connectors& c = module_connectors();
  if (c.deallocate) c.deallocate(heap, 0, memory);
  else HeapFree(heap, 0, memory);
}

process_storage_root* get_process_storage_root() {
  // Another module may win the registration race; a few rounds settle it, and a class
  // that can neither be found nor registered ends the loop with an error.
  for (int round = 0; round < 8; ++round) {
    if (process_storage_root* root = g_root.load(std::memory_order_acquire)) return root;
    DWORD error = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (process_storage_root* found = find_process_storage_root()) {
        process_storage_root* expected = nullptr;
        // If another thread of this module cached a root first, the compare fails and that root is
        // the one returned.
        g_root.compare_exchange_strong(expected, found, std::memory_order_acq_rel);
        return g_root.load(std::memory_order_acquire);
      }
      error = GetLastError();
      if (attempt < 2) Sleep(1);
    }
    // Only a class that does not exist yet leads to a registration; after three lookups 1 ms
    // apart, any other last error is thrown.
    if (error != ERROR_CLASS_DOES_NOT_EXIST) throw std::system_error(static_cast<int>(error), std::system_category());
    process_storage_root* root = new_root();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = reinterpret_cast<WNDPROC>(root);
    wc.lpszClassName = process_storage_class_name;
    // On success the next round's lookup finds the class just registered.
    // ERROR_CLASS_ALREADY_EXISTS means another module won: this unpublished root is freed and
    // theirs is found in the next round.
    if (!RegisterClassExW(&wc)) {
      error = GetLastError();
      free_root(root);
      if (error != ERROR_CLASS_ALREADY_EXISTS)
        throw std::system_error(static_cast<int>(error), std::system_category());
    }
  }
  throw std::system_error(ERROR_CLASS_DOES_NOT_EXIST, std::system_category());
}

namespace detail {

void get(const char* name, const char* type_name, void* value, size_t size) {
  if (!name) name = "";
  process_storage_root* root = get_process_storage_root();
  tyk::critical_section_lock lock(&root->lock);
  read_value(find_entry(root, name, type_name), value, size);
}

void set(const char* name, const char* type_name, const void* value, size_t size) {
  if (!name) name = "";
  process_storage_root* root = get_process_storage_root();
  tyk::critical_section_lock lock(&root->lock);
  write_value(root, name, type_name, value, size);
}

void exchange(const char* name, const char* type_name, const void* value, void* previous, size_t size) {
  if (!name) name = "";
  process_storage_root* root = get_process_storage_root();
  tyk::critical_section_lock lock(&root->lock);
  // Both the read and the write happen under one lock hold, so no other storage call falls between
  // them.
  read_value(find_entry(root, name, type_name), previous, size);
  write_value(root, name, type_name, value, size);
}

}  // namespace detail

}  // namespace tyk::storage
