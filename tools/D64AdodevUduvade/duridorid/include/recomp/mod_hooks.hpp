#pragma once
// The runtime side of loaded mod code: the event table (callbacks of every
// event, by global event index), the hook table (callbacks run when a hooked
// game function is entered or returns, by hook slot) and the functions that
// mod code may import by name (hook results, options, paths, save file).
//
// The load pipeline sizes and fills the tables while it loads mods and empties
// them when it unloads them; game threads only read them in between, so they
// take no lock.

#include <cstddef>
#include <cstdint>

#include "recomp.h"
#include "recomp/mod_function_handle.hpp"

namespace recomp::mods {

class ModContext;

// --- events -------------------------------------------------------------------

// Resizes the table to `count` events; new events have no callbacks.
void setup_events(size_t count);
// Appends a callback owned by mod `mod_index`; `event_index` must be below the
// size set by setup_events.
void register_event_callback(size_t event_index, size_t mod_index, FunctionHandle callback);
// Orders every event's callbacks by their mod's position in the mod order.
void finish_event_setup(const ModContext& context);
void reset_events();
size_t num_events();

// --- hooks --------------------------------------------------------------------

void setup_hooks(size_t count);
void set_hook_type(size_t slot, bool at_return);
void register_hook(size_t slot, size_t mod_index, FunctionHandle callback);
// Entry hooks run in mod order, return hooks in reverse mod order.
void finish_hook_setup(const ModContext& context);
void reset_hooks();
size_t num_hook_slots();

// Runs the callbacks of `slot` on the hooked function's registers; each
// callback starts from, and the call returns with, the registers as they were.
void run_hook(uint8_t* rdram, recomp_context* ctx, uint64_t slot);

// --- exports ------------------------------------------------------------------

// The hook result getters ("recomphook_get_return_s32" and the rest).
void register_hook_exports();
// The option, path, save-file and dependency functions ("recomp_get_config_u32"
// and the rest).
void register_config_exports();
// Both, options first: the start routine's mod-export service.
void register_mod_exports();

} // namespace recomp::mods

extern "C" {
// Calls every callback of event `event_index`; each starts from the trigger's
// registers and the trigger returns with them unchanged.
void recomp_trigger_event(uint8_t* rdram, recomp_context* ctx, uint32_t event_index);

// Hook result getters: read the registers saved by the innermost running hook
// of the calling thread (all zeros outside any hook).
void recomphook_get_return_s32(uint8_t* rdram, recomp_context* ctx);
void recomphook_get_return_u32(uint8_t* rdram, recomp_context* ctx);
void recomphook_get_return_ptr(uint8_t* rdram, recomp_context* ctx);
void recomphook_get_return_s16(uint8_t* rdram, recomp_context* ctx);
void recomphook_get_return_u16(uint8_t* rdram, recomp_context* ctx);
void recomphook_get_return_s8(uint8_t* rdram, recomp_context* ctx);
void recomphook_get_return_u8(uint8_t* rdram, recomp_context* ctx);
void recomphook_get_return_s64(uint8_t* rdram, recomp_context* ctx);
void recomphook_get_return_u64(uint8_t* rdram, recomp_context* ctx);
void recomphook_get_return_float(uint8_t* rdram, recomp_context* ctx);
void recomphook_get_return_double(uint8_t* rdram, recomp_context* ctx);

// Exports for mod code. The "ext" ones also take the index of the importing
// mod, which the loader binds when it links the import.
void recomp_get_config_u32(uint8_t* rdram, recomp_context* ctx, uint64_t mod_index);
void recomp_get_config_double(uint8_t* rdram, recomp_context* ctx, uint64_t mod_index);
void recomp_get_config_string(uint8_t* rdram, recomp_context* ctx, uint64_t mod_index);
void recomp_free_config_string(uint8_t* rdram, recomp_context* ctx);
void recomp_get_mod_version(uint8_t* rdram, recomp_context* ctx, uint64_t mod_index);
void recomp_change_save_file(uint8_t* rdram, recomp_context* ctx, uint64_t mod_index);
void recomp_get_save_file_path(uint8_t* rdram, recomp_context* ctx);
void recomp_get_mod_folder_path(uint8_t* rdram, recomp_context* ctx);
void recomp_get_mod_file_path(uint8_t* rdram, recomp_context* ctx, uint64_t mod_index);
void recomp_is_dependency_met(uint8_t* rdram, recomp_context* ctx, uint64_t mod_index);
}
