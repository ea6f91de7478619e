// The hook table and the hook result getters. Each slot holds the callbacks
// run when one hooked game function is entered (or returns); run_hook keeps a
// copy of the hooked function's registers on a per-thread stack so that the
// callbacks cannot change them and the getters can read its return values.

#include <algorithm>
#include <cstdio>
#include <vector>

#include "recomp/mod_hooks.hpp"
#include "recomp/mods.hpp"
#include "recomp/overlays.hpp"
#include "zaziridured/error_handling.hpp"

namespace recomp::mods {

namespace {

// One mod's callback on a slot; mod_index sets its place in the run order.
struct HookEntry {
    size_t mod_index;
    FunctionHandle callback;
};

// All callbacks on one hooked point; at_return decides which way they are sorted.
struct HookSlot {
    std::vector<HookEntry> callbacks;
    bool at_return = false;
};

// Indexed by slot and shared by all threads; run_hook only reads it.
std::vector<HookSlot> hook_table;

// Innermost last; starts with one all-zero context so it is never empty.
std::vector<recomp_context>& hook_contexts() {
    thread_local std::vector<recomp_context> contexts(1, recomp_context{});
    return contexts;
}

const recomp_context& innermost_hook_context() { return hook_contexts().back(); }

// Keeps the low 32 bits and sign-extends them, so 0x80000000 becomes 0xFFFFFFFF80000000.
gpr sign_extend_32(uint64_t value) { return static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(value))); }

} // namespace

// set_hook_type and register_hook need a slot below count; resizing keeps the slots that already
// exist.
void setup_hooks(size_t count) { hook_table.resize(count); }

void set_hook_type(size_t slot, bool at_return) { hook_table[slot].at_return = at_return; }

void register_hook(size_t slot, size_t mod_index, FunctionHandle callback) {
    hook_table[slot].callbacks.push_back(HookEntry{mod_index, callback});
}

// Call after every register_hook. Entry callbacks run in ascending mod order and return callbacks
// in descending order, so the mod whose entry callback runs first runs its return callback last.
void finish_hook_setup(const ModContext& context) {
    for (auto& slot : hook_table) {
        auto position = [&context](const HookEntry& entry) { return context.get_mod_order_index(uint64_t{entry.mod_index}); };
        if (slot.at_return) {
            std::sort(slot.callbacks.begin(), slot.callbacks.end(),
                      [&](const HookEntry& a, const HookEntry& b) { return position(a) > position(b); });
        } else {
            std::sort(slot.callbacks.begin(), slot.callbacks.end(),
                      [&](const HookEntry& a, const HookEntry& b) { return position(a) < position(b); });
        }
    }
}

void reset_hooks() { hook_table.clear(); }

size_t num_hook_slots() { return hook_table.size(); }

// An unknown slot ends the program after the error is printed and shown in a message box.
void run_hook(uint8_t* rdram, recomp_context* ctx, uint64_t slot) {
    if (slot >= hook_table.size()) {
        std::printf("Hook slot %zu triggered, but only %zu hook slots have been registered!\n",
                    static_cast<size_t>(slot), hook_table.size());
        std::fflush(stdout);
        zaziridured::error_handling::message_box("Encountered an error with loaded mods: hook slot out of bounds");
        zaziridured::error_handling::quick_exit("tools/D64AdodevUduvade/duridorid/src/mod_hooks", 34, "run_hook",
                                                1);
    }
    auto& contexts = hook_contexts();
    // This copy is what the getters read and what ctx is reset to after each callback, so every
    // callback starts from the registers the hooked function had.
    contexts.push_back(*ctx);
    for (const auto& entry : hook_table[slot].callbacks) {
        host_function(entry.callback)(rdram, ctx);
        // A nested hook may have grown the stack: read the top afresh.
        *ctx = contexts.back();
    }
    contexts.pop_back();
}

// Exposes the eleven getters to mod code under these names.
void register_hook_exports() {
    using recomp::overlays::register_base_export;
    register_base_export("recomphook_get_return_s32", recomphook_get_return_s32);
    register_base_export("recomphook_get_return_u32", recomphook_get_return_u32);
    register_base_export("recomphook_get_return_ptr", recomphook_get_return_ptr);
    register_base_export("recomphook_get_return_s16", recomphook_get_return_s16);
    register_base_export("recomphook_get_return_u16", recomphook_get_return_u16);
    register_base_export("recomphook_get_return_s8", recomphook_get_return_s8);
    register_base_export("recomphook_get_return_u8", recomphook_get_return_u8);
    register_base_export("recomphook_get_return_s64", recomphook_get_return_s64);
    register_base_export("recomphook_get_return_u64", recomphook_get_return_u64);
    register_base_export("recomphook_get_return_float", recomphook_get_return_float);
    register_base_export("recomphook_get_return_double", recomphook_get_return_double);
}

} // namespace recomp::mods

using recomp::mods::innermost_hook_context;
using recomp::mods::sign_extend_32;

extern "C" {

// The getters read the innermost saved registers, not the caller's ctx, and write the result into
// the caller's r2 or f0/f1. Outside any hook they read the all-zero base context and return 0.
void recomphook_get_return_s32(uint8_t*, recomp_context* ctx) { ctx->r2 = sign_extend_32(innermost_hook_context().r2); }
void recomphook_get_return_u32(uint8_t*, recomp_context* ctx) { ctx->r2 = sign_extend_32(innermost_hook_context().r2); }
void recomphook_get_return_ptr(uint8_t*, recomp_context* ctx) { ctx->r2 = sign_extend_32(innermost_hook_context().r2); }

void recomphook_get_return_s16(uint8_t*, recomp_context* ctx) {
    ctx->r2 = static_cast<gpr>(static_cast<int64_t>(static_cast<int16_t>(innermost_hook_context().r2)));
}
// Zero-extends the low 16 bits, so an r2 of 0xFFFF8001 gives 0x8001, where the s16 getter gives
// 0xFFFFFFFFFFFF8001.
void recomphook_get_return_u16(uint8_t*, recomp_context* ctx) {
    ctx->r2 = static_cast<uint16_t>(innermost_hook_context().r2);
}
void recomphook_get_return_s8(uint8_t*, recomp_context* ctx) {
    ctx->r2 = static_cast<gpr>(static_cast<int64_t>(static_cast<int8_t>(innermost_hook_context().r2)));
}
void recomphook_get_return_u8(uint8_t*, recomp_context* ctx) {
    ctx->r2 = static_cast<uint8_t>(innermost_hook_context().r2);
}

// The two halves come from r2 and r3, each sign-extended from 32 bits.
void recomphook_get_return_s64(uint8_t*, recomp_context* ctx) {
    const recomp_context& saved = innermost_hook_context();
    ctx->r2 = sign_extend_32(saved.r2);
    ctx->r3 = sign_extend_32(saved.r3);
}
void recomphook_get_return_u64(uint8_t* rdram, recomp_context* ctx) { recomphook_get_return_s64(rdram, ctx); }

// Only the low 32 bits of f0 are copied.
void recomphook_get_return_float(uint8_t*, recomp_context* ctx) { ctx->f0.u32l = innermost_hook_context().f0.u32l; }

void recomphook_get_return_double(uint8_t*, recomp_context* ctx) {
    const recomp_context& saved = innermost_hook_context();
    ctx->f0.u64 = saved.f0.u64;
    ctx->f1.u64 = saved.f1.u64;
}

} // extern "C"
