#include "tyk/storage/process_storage_layout.h"

#include <cstring>
#include <typeinfo>

namespace tyk::storage {

namespace {
const char* text_of(const heap_string& s) { return s.text ? s.text : ""; }
}  // namespace

process_storage_root* find_process_storage_root() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  if (!GetClassInfoExW(GetModuleHandleW(nullptr), process_storage_class_name, &wc)) return nullptr;
  return reinterpret_cast<process_storage_root*>(wc.lpfnWndProc);
}

entry find_entry(process_storage_root* root, const char* name, const char* type_name) {
  for (tree_node* n = root->tree.root; n;) {
    int c = std::strcmp(name, text_of(n->key));
    if (c == 0) {
      if (n->type_name.length && std::strcmp(text_of(n->type_name), type_name) != 0) throw std::bad_cast();
      return {n->cell, n->type_name};
    }
    n = c < 0 ? n->left : n->right;
  }
  return root->empty;
}

}  // namespace tyk::storage
