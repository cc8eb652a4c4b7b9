// In-place replacement of every occurrence of a text, for narrow and wide strings.
#pragma once
#include <string>
#include <string_view>
#include <type_traits>

namespace tyk {

// Replaces every occurrence of `from` by `to`, leftmost first, never searching inserted
// text again; an empty `from` changes nothing. Returns `text`.
template <class C, class Traits, class Alloc>
std::basic_string<C, Traits, Alloc>& replace_all(std::basic_string<C, Traits, Alloc>& text,
                                                 std::type_identity_t<std::basic_string_view<C, Traits>> from,
                                                 std::type_identity_t<std::basic_string_view<C, Traits>> to) {
  using string = std::basic_string<C, Traits, Alloc>;
  if (from.empty()) return text;
  size_t pos = text.find(from);
  if (pos == string::npos) return text;
  // One pass into a new string keeps many replacements linear.
  string out(text.get_allocator());
  size_t count = 0;
  for (size_t p = pos; p != string::npos; p = text.find(from, p + from.size())) ++count;
  out.reserve(text.size() - count * from.size() + count * to.size());
  size_t done = 0;
  for (; pos != string::npos; pos = text.find(from, done)) {
    out.append(text, done, pos - done);
    out.append(to);
    done = pos + from.size();
  }
  out.append(text, done, string::npos);
  text.swap(out);
  return text;
}

}  // namespace tyk
