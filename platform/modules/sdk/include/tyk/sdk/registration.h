// The handle of a registration a maker's library hands out: releasing its last owner
// calls `undo` on the releasing thread.
#pragma once
#include <functional>
#include <memory>

#include "tyk/tasklib/tasks_core.h"

namespace tyk::sdk {

std::shared_ptr<tyk::tasklib::keep_registered> make_registration(std::function<void()> undo);

}  // namespace tyk::sdk
