// The base of a module compiled into the program: its module tag is a static object of
// the module's own class, so a check of the tag finds the program.
//
//   class CrossProductModule final : public tyk::mi::Module<ICrossProduct> { ... };
#pragma once
#include "tyk/mi/exportable.h"

namespace tyk::mi {

template <class I>
class Module : public I {
 public:
  const void* module_tag() const override { return &tag_; }

 private:
  static inline const char tag_ = 0;
};

}  // namespace tyk::mi
