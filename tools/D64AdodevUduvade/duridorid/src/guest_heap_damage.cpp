// Where damage to a guest heap's bookkeeping is reported: a handler that the
// arena's owner installs (the runtime names game addresses), and a default
// for arenas that nobody claims.
#include <atomic>
#include <cstdio>

#include "guest_heap_internal.hpp"
#include "zaziridured/error_handling.hpp"

namespace {

constexpr const char* damage_file = "tools/D64AdodevUduvade/duridorid/src/guest_heap_damage.cpp";

std::atomic<guest_heap_damage_handler> damage_handler{nullptr};

[[noreturn]] void report_by_default(const guest_heap_damage& damage) {
    char text[256];
    std::snprintf(text, sizeof(text),
                  "The guest heap at host address %p is damaged at arena offset 0x%08X (%s). Code may have written "
                  "past the end of a block it allocated; the program cannot go on.",
                  damage.instance, damage.offset, damage.field);
    zaziridured::error_handling::message_box(text);
    zaziridured::error_handling::quick_exit(damage_file, __LINE__, damage.operation, 1);
}

} // namespace

extern "C" void guest_heap_set_damage_handler(guest_heap_damage_handler handler) { damage_handler.store(handler); }

extern "C" void guest_heap_report_damage_default(const guest_heap_damage* damage) { report_by_default(*damage); }

namespace recomp::guest_heap_internal {

void report_damage(const guest_heap_damage& damage) {
    if (guest_heap_damage_handler handler = damage_handler.load()) {
        handler(&damage);
    }
    report_by_default(damage);
}

} // namespace recomp::guest_heap_internal
