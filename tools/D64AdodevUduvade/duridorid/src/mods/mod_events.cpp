// The event table: every event of the loaded mods (after the base game's own)
// has a global index, and triggering it calls each callback in mod order.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "recomp/mod_hooks.hpp"
#include "recomp/mods.hpp"
#include "zaziridured/error_handling.hpp"

namespace recomp::mods {

namespace {

// One subscriber to an event: the index of the mod that registered it and the function to call.
struct EventCallback {
    size_t mod_index;
    FunctionHandle callback;
};

// The outer index is the global event index. setup_events must size this before
// register_event_callback is called for an index, because that function indexes the vector
// directly.
std::vector<std::vector<EventCallback>> event_callbacks;

} // namespace

void setup_events(size_t count) { event_callbacks.resize(count); }

void register_event_callback(size_t event_index, size_t mod_index, FunctionHandle callback) {
    event_callbacks[event_index].push_back(EventCallback{mod_index, callback});
}

// Sorts each event's subscribers by the position of their mod in the load order, so triggering
// calls them in that order. It must run after every callback has been registered.
void finish_event_setup(const ModContext& context) {
    for (auto& callbacks : event_callbacks) {
        std::sort(callbacks.begin(), callbacks.end(), [&context](const EventCallback& a, const EventCallback& b) {
            return context.get_mod_order_index(uint64_t{a.mod_index}) <
                   context.get_mod_order_index(uint64_t{b.mod_index});
        });
    }
}

void reset_events() { event_callbacks.clear(); }

size_t num_events() { return event_callbacks.size(); }

} // namespace recomp::mods

extern "C" void recomp_trigger_event(uint8_t* rdram, recomp_context* ctx, uint32_t event_index) {
    using recomp::mods::event_callbacks;
    if (event_index >= event_callbacks.size()) {
        std::printf("Event %u triggered, but only %zu events have been registered!\n", event_index,
                    event_callbacks.size());
        std::fflush(stdout);
        zaziridured::error_handling::message_box(
            "Encountered an error with loaded mods: event index out of bounds");
        zaziridured::error_handling::quick_exit("tools/D64AdodevUduvade/duridorid/src/mod_events", 30,
                                                "recomp_trigger_event", 1);
    }
    // The context is saved once and restored after each callback. Every callback therefore starts
    // from the registers the trigger was called with, and the caller gets its own registers back
    // whatever the callbacks wrote.
    recomp_context saved;
    std::memcpy(&saved, ctx, sizeof(saved));
    for (const auto& entry : event_callbacks[event_index]) {
        recomp::mods::host_function(entry.callback)(rdram, ctx);
        std::memcpy(ctx, &saved, sizeof(saved));
    }
}
