#pragma once
// Text passed between mod code and the runtime: NUL-terminated byte strings in
// guest memory, read and written byte by byte in RDRAM byte order.

#include <cstdint>
#include <string>

#include "recomp.h"

namespace recomp::mods {

// The string at game address `address` (a register value). An address outside
// the usable guest memory, or a string running past its end, gives an empty
// string and a message on standard error.
std::string read_guest_string(uint8_t* rdram, gpr address);

// A new guest-heap copy of `text` with its NUL, in a block of the smallest
// multiple of 16 bytes above its length; returns the block's game address
// sign-extended, or 0 when the heap has no room.
gpr copy_to_guest_heap(uint8_t* rdram, const std::string& text);

// True when the 4 bytes at game address `address` lie in usable guest memory.
bool guest_word_valid(gpr address);

} // namespace recomp::mods
