// The name of a log call's unit or component: at most 11 characters in a fixed array of
// 12, zero-filled; byte 11 is always zero, so a longer name is cut after 11 characters.
// Each unit builds its tags once, during static initialisation.
#pragma once
#include <cstddef>

namespace tyk::log {

class area_tag {
 public:
  static constexpr size_t capacity = 11;

  constexpr area_tag() : text_{} {}
  // The first `length` characters of `name`, at most 11 (a null name gives an empty tag).
  constexpr area_tag(const char* name, size_t length) : text_{} {
    for (size_t i = 0; name && i < length && i < capacity; ++i) text_[i] = name[i];
  }
  template <size_t N>
  constexpr explicit area_tag(const char (&name)[N]) : area_tag(name, N - 1) {}
  // A wide name, converted to UTF-8 first; the cut counts bytes.
  area_tag(const wchar_t* name, size_t length);

  constexpr const char* c_str() const { return text_; }

 private:
  char text_[capacity + 1];
};

}  // namespace tyk::log
