#pragma once
// The platform side of host-function patching: copying bytes over host code,
// with the pages made writable (keeping execute access, so other code on the
// same page keeps running) for the copy only, and the instruction cache made
// to see the new bytes.

#include <cstddef>
#include <cstdint>

namespace recomp::mods {

bool write_host_code(void* target, const uint8_t* bytes, size_t size);

} // namespace recomp::mods
