#pragma once
// The guest address space of the runtime's own start routine: 4 GiB of host
// address space reserved with no access, of which the first 512 MiB are
// readable and writable. The first 8 MiB are the game's RDRAM; the guest
// heap ends at 512 MiB. Every 32-bit guest offset therefore lands inside the
// reservation, and anything past the usable part faults instead of touching
// foreign host memory.

#include <cstdint>

namespace recomp {

inline constexpr uint64_t guest_memory_reserved_size = 0x100000000ull;
inline constexpr uint64_t guest_memory_usable_size = 0x20000000ull;

// Reserves `reserved` bytes with no access and opens the first `usable`
// bytes for reading and writing (zero-filled). Only the usable bytes are
// charged to the system's memory; the rest is address space alone. Null
// when either step fails; a reservation whose usable part could not be
// opened is released first.
uint8_t* reserve_guest_memory(uint64_t reserved = guest_memory_reserved_size,
                              uint64_t usable = guest_memory_usable_size);
// Releases a reservation made by reserve_guest_memory; false when the system
// refused.
bool release_guest_memory(uint8_t* base, uint64_t reserved = guest_memory_reserved_size);

} // namespace recomp
