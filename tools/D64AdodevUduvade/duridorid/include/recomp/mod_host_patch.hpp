#pragma once
// Redirecting a host function to another one by overwriting its first bytes
// with an absolute jump (mov rax, imm64; jmp rax), and putting the bytes back.
// Only while no game thread runs: the write is not atomic.

#include <array>
#include <cstddef>
#include <cstdint>

#include "recomp.h"
#include "recomp/mod_function_handle.hpp"

namespace recomp::mods {

// The bytes a redirection may change: the 12-byte jump within 16 saved bytes.
inline constexpr size_t patched_func_bytes = 16;
inline constexpr size_t absolute_jump_bytes = 12;
using PatchData = std::array<uint8_t, patched_func_bytes>;

// A copy of the first 16 bytes of `target`, for unpatch_func.
PatchData save_func_bytes(recomp_func_t* target);
// The jump that patch_func writes for `replacement`.
std::array<uint8_t, absolute_jump_bytes> absolute_jump_to(recomp_func_t* replacement);

// Overwrites the first 12 bytes of `target` with a jump to `replacement`;
// false (with a message, nothing written) when the code cannot be made
// writable.
bool patch_func(recomp_func_t* target, const FunctionHandle& replacement);
// Writes the 16 saved bytes back over `target`.
bool unpatch_func(recomp_func_t* target, const PatchData& patch_data);

} // namespace recomp::mods
