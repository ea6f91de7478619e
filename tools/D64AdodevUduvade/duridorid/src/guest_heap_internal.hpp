#pragma once
// Shared between the allocator (guest_heap.cpp) and the reporting of damage
// to its bookkeeping (guest_heap_damage.cpp).

#include "recomp/guest_heap.h"

namespace recomp::guest_heap_internal {

// Hands the damage to the installed handler, then to the default one should
// the handler return.
[[noreturn]] void report_damage(const guest_heap_damage& damage);

} // namespace recomp::guest_heap_internal
