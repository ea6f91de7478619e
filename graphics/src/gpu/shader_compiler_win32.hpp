#pragma once
// The run-time HLSL compiler, d3dcompiler_47.dll, as the raster and present
// shaders load it.

#include <windows.h>

namespace krvl::gpu {

// Loads the compiler from the system folder only: a copy planted beside the
// program (or anywhere else on the search path) is never loaded. Null when
// the system has none.
HMODULE load_shader_compiler();

} // namespace krvl::gpu
