#pragma once
// How the mod system hands host functions around: code handles give their
// functions out in this form, and imports, hooks, event callbacks, exports
// and function redirections take them in it.

#include <variant>

#include "recomp.h"

namespace recomp::mods {

using FunctionHandle = std::variant<recomp_func_t*>;

inline recomp_func_t* host_function(const FunctionHandle& handle) { return std::get<recomp_func_t*>(handle); }

} // namespace recomp::mods
