// Loading one code mod: placing its sections in guest memory, making its code
// callable, and linking it to the game, the runtime and other mods.
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "D64Ovodir/context.hpp"
#include "D64Ovodir/live_generator.hpp"
#include "D64Ovodir/mod_symbols.hpp"
#include "recomp/guest_heap.h"
#include "recomp/guest_memory.hpp"
#include "recomp/heap.hpp"
#include "recomp/mod_hooks.hpp"
#include "recomp/mods.hpp"
#include "zaziridured/error_handling.hpp"
#include "mod_replacement_hooks.hpp"

namespace recomp::mods {

namespace {

// init_mod_code reads these two files from the mod by name. They must both be present or both be
// absent.
constexpr const char* symbol_file_name = "mod_syms.bin";
constexpr const char* code_image_name = "mod_binary.bin";
// Dependency ids with a special meaning: "*" is the base game and "." is the mod itself. Neither
// one needs a manifest entry.
constexpr const char* base_game_dependency = "*";
constexpr const char* own_mod_dependency = ".";
constexpr const char* prebuilt_mod_suffix = ".offline.nrm";
#ifdef _WIN32
constexpr const char* prebuilt_library_extension = ".dll";
#else
constexpr const char* prebuilt_library_extension = ".so";
#endif

// Game addresses start at this base. guest_offset subtracts it to get an offset into guest memory.
constexpr uint32_t guest_base = 0x80000000u;
constexpr uint8_t absolute_reloc_type = 2; // MIPS 32-bit word
// Each placed section starts on a 16-byte boundary, with 1024 bytes left free before the next one.
constexpr uint32_t section_alignment = 16;
constexpr uint32_t section_gap = 1024;

// The offset in guest memory of `size` bytes at game address `address`, or
// nothing when they do not lie inside it.
std::optional<uint64_t> guest_offset(uint32_t address, uint64_t size) {
    // The offset is computed in 64 bits so that adding size cannot wrap. For example, address
    // 0x80001000 with size 0x20 gives offset 0x1000, accepted when 0x1020 fits in the usable size.
    // An address below the base is rejected before its wrapped offset is used.
    const uint64_t offset = static_cast<uint64_t>(address) - guest_base;
    if (address < guest_base || offset + size > recomp::guest_memory_usable_size) {
        return std::nullopt;
    }
    return offset;
}

// Whether the guest heap, starting at game address `end` (where the mods
// end), still has room for its smallest arena.
bool leaves_room_for_heap(uint64_t end) {
    // Rounds `end` up to 16 first, so 0x80041005 becomes 0x80041010. The heap start's offset plus
    // the minimum arena must then fit within heap_end_offset.
    const uint64_t heap_start = (end + section_alignment - 1) / section_alignment * section_alignment;
    return heap_start >= guest_base && heap_start - guest_base + GUEST_HEAP_MIN_ARENA <= recomp::heap_end_offset;
}

bool is_special_dependency(const std::string& id) { return id == base_game_dependency || id == own_mod_dependency; }

// Gives the path's UTF-8 bytes as a std::string, copied one for one from the char8_t string.
std::string narrow(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace

// vram is padded to eight hex digits. For example, 0x1000 and 0x80012340 give "section: 0x1000
// func: 0x80012340".
std::string function_detail(uint32_t section_rom, uint32_t vram) {
    return fmt::format("section: 0x{:x} func: 0x{:08x}", section_rom, vram);
}

// The decision rests only on the file name of the mod root, not on its contents.
bool is_prebuilt_mod(const ModHandle& mod) {
    return narrow(mod.manifest.mod_root_path.filename()).ends_with(prebuilt_mod_suffix);
}

// Only a mod already in loaded_mods_by_id is added; for any other mod the call does nothing.
void ModContext::on_code_mod_enabled(ModContext& context, const ModHandle& mod) {
    auto it = context.loaded_mods_by_id.find(mod.manifest.mod_id);
    if (it != context.loaded_mods_by_id.end()) {
        context.loaded_code_mods.push_back(it->second);
    }
}

CodeModLoadError ModContext::init_mod_code(uint8_t* rdram, const SectionVromMap& section_vrom_map, ModHandle& mod,
                                           int32_t load_address, bool hooks_available, uint32_t& ram_used,
                                           std::string& error_param) {
    // The symbols and the code image must come together. A mod with neither goes on to parsing
    // with empty spans.
    bool has_syms = false;
    bool has_binary = false;
    std::vector<char> syms = mod.manifest.file_handle->read_file(symbol_file_name, has_syms);
    std::vector<char> binary = mod.manifest.file_handle->read_file(code_image_name, has_binary);
    if (has_syms && !has_binary) {
        return CodeModLoadError::HasSymsButNoBinary;
    }
    if (has_binary && !has_syms) {
        return CodeModLoadError::HasBinaryButNoSyms;
    }
    D64Ovodir::Context& context = *mod.recompiler_context;
    if (D64Ovodir::parse_mod_symbols(std::span<const char>(syms), std::span<const char>(binary), section_vrom_map,
                                     context) != D64Ovodir::ModSymbolsError::Ok) {
        return CodeModLoadError::FailedToParseSyms;
    }
    // A mod that declares hooks is refused when the caller reports hooks as unavailable.
    if (!hooks_available && !context.hooks.empty()) {
        return CodeModLoadError::HooksUnavailable;
    }
    context.keep_all_reference_relocs = true;
    context.skip_jal_addend_check = true;
    // Exports and events are cleared before they are rebuilt, so calling init again keeps no
    // entries from an earlier call.
    mod.exported_funcs.clear();
    mod.events_by_name.clear();
    mod.populate_exports();
    mod.populate_events();
    // Every dependency named in the symbols, apart from "*" and ".", must be declared in the
    // manifest. link_imports and link_callbacks rely on this check.
    for (const std::string& dependency : context.dependencies) {
        if (!is_special_dependency(dependency) && !mod.manifest.dependencies_by_id.contains(dependency)) {
            return CodeModLoadError::MissingDependencyInManifest;
        }
    }

    // Placement: each section that is not fixed is copied to the cursor,
    // followed by its bss, then a gap.
    mod.section_load_addresses.assign(context.sections.size(), 0);
    // load_address is reinterpreted as unsigned, so the int32 bit pattern 0x80100000 becomes game
    // address 0x80100000. The cursor is 64-bit, so adding sizes to it cannot wrap.
    uint64_t cursor = static_cast<uint32_t>(load_address);
    for (size_t i = 0; i < context.sections.size(); i++) {
        const D64Ovodir::Section& section = context.sections[i];
        // A fixed section keeps its own address; it is not copied and does not advance the cursor.
        if (section.fixed_address) {
            mod.section_load_addresses[i] = section.ram_addr;
            continue;
        }
        // The section's bytes must lie inside the code image, and its bytes plus bss must fit in
        // guest memory at the cursor. Either failure is reported as FailedToParseSyms.
        const uint64_t placed_size = uint64_t{section.size} + section.bss_size;
        const bool image_holds_section = uint64_t{section.rom_addr} + section.size <= binary.size();
        // A cursor past 32 bits already lies outside guest memory.
        const std::optional<uint64_t> offset =
            cursor <= UINT32_MAX ? guest_offset(static_cast<uint32_t>(cursor), placed_size) : std::nullopt;
        if (!image_holds_section || !offset) {
            return CodeModLoadError::FailedToParseSyms;
        }
        mod.section_load_addresses[i] = static_cast<uint32_t>(cursor);
        // `^ 3` flips the low two bits of each offset, which stores bytes in reverse order within
        // each 4-byte word. For example, the byte for offset 0x100 is written at 0x103, and the
        // byte for 0x103 at 0x100.
        for (uint32_t b = 0; b < section.size; b++) {
            rdram[(*offset + b) ^ 3] = static_cast<uint8_t>(binary[section.rom_addr + b]);
        }
        // The bss follows the section's bytes and is zeroed using the same byte order.
        for (uint32_t b = 0; b < section.bss_size; b++) {
            rdram[(*offset + section.size + b) ^ 3] = 0;
        }
        cursor += placed_size;
        // For example, a cursor of 0x80100000 and a section of 0x123 bytes with 0x10 of bss give
        // 0x80100133. That rounds up to 0x80100140, and adding the gap gives 0x80100540.
        cursor = (cursor + section_alignment - 1) / section_alignment * section_alignment + section_gap;
    }
    // The guest heap begins where the mods end: a mod that leaves no room for
    // its smallest arena is refused here, not found out when the heap is set up.
    if (!leaves_room_for_heap(cursor)) {
        // The reported address is the final cursor, which includes the gap after the last placed
        // section.
        error_param = fmt::format("no room for the guest heap after the mod's sections, which end at 0x{:08X}",
                                  cursor);
        return CodeModLoadError::FailedToParseSyms;
    }

    // The mod's own absolute relocations.
    for (size_t i = 0; i < context.sections.size(); i++) {
        const D64Ovodir::Section& section = context.sections[i];
        for (const D64Ovodir::Reloc& reloc : section.relocs) {
            // Only the mod's own absolute words are patched here; relocations to reference symbols
            // are skipped.
            if (reloc.type != absolute_reloc_type || reloc.reference_symbol) {
                continue;
            }
            if (reloc.target_section >= context.sections.size()) {
                return CodeModLoadError::FailedToParseSyms;
            }
            // The word's new address is its offset within its section, rebased onto where that
            // section was placed. For a fixed section the two addresses are equal.
            const uint32_t word_address = mod.section_load_addresses[i] + (reloc.address - section.ram_addr);
            // For a section that is not fixed, the whole word must lie inside the copied bytes,
            // not in the bss. Fixed sections skip this range test, but the guest_offset and 4-byte
            // alignment tests apply to every word.
            const bool inside_section = section.fixed_address || (reloc.address >= section.ram_addr &&
                                                                  uint64_t{reloc.address} - section.ram_addr + 4 <=
                                                                      section.size);
            const std::optional<uint64_t> offset = guest_offset(word_address, 4);
            if (!inside_section || !offset || (*offset & 3) != 0) {
                return CodeModLoadError::FailedToParseSyms;
            }
            const D64Ovodir::Section& target = context.sections[reloc.target_section];
            uint32_t word;
            // The word is read and written whole at an aligned offset, matching the reversed byte
            // order used for copying. The amount added is the target section's placed address
            // minus its built address. For example, a section built at 0x80000000 and placed at
            // 0x80100540 adds 0x100540.
            std::memcpy(&word, rdram + *offset, 4);
            word += mod.section_load_addresses[reloc.target_section] - target.ram_addr;
            std::memcpy(rdram + *offset, &word, 4);
        }
    }
    // ram_used runs from load_address to the cursor, so it includes alignment padding and the gap
    // after the last placed section.
    ram_used = static_cast<uint32_t>(cursor - static_cast<uint32_t>(load_address));
    // The event count accumulates across mods. load_mod_code receives each mod's base event index
    // separately.
    num_events += context.event_symbols.size();
    // A new hook definition gets the slot number equal to the map's size before it was added.
    // Slots are therefore numbered 0, 1, 2 and so on, in first-seen order across all mods.
    for (const D64Ovodir::FunctionHook& hook : context.hooks) {
        const HookDefinition definition = hook_definition(hook);
        if (!hook_slots.contains(definition)) {
            hook_slots.emplace(definition, hook_slots.size());
        }
    }
    // The code image is kept in the Context for the recompilation that happens when the code is
    // loaded.
    context.rom.assign(binary.begin(), binary.end());
    return CodeModLoadError::Good;
}

CodeModLoadError ModContext::load_mod_code(uint8_t*, ModHandle& mod, uint32_t base_event_index,
                                           std::string& error_param) {
    const D64Ovodir::Context& context = *mod.recompiler_context;
    // Slots served by the replacement hooks built for this Context are marked as processed.
    ReplacementHooks built_in = replacement_hooks(context, hook_slots);
    for (size_t slot : built_in.served_slots) {
        processed_hook_slots[slot] = true;
    }
    if (const CodeModLoadError loop = refuse_hook_loops(mod, error_param); loop != CodeModLoadError::Good) {
        return loop;
    }
    const ModCodeHandleInputs inputs = runtime_code_inputs(base_event_index);
    if (is_prebuilt_mod(mod)) {
        // A prebuilt library cannot take entry or return hooks, because only the live handle is
        // given them.
        if (!built_in.entry_hooks.empty() || !built_in.return_hooks.empty()) {
            return CodeModLoadError::OfflineModHooked;
        }
        std::filesystem::path library_path = mod.manifest.mod_root_path;
        // replace_extension swaps only the last extension, so "name.offline.nrm" loads
        // "name.offline.dll" or "name.offline.so".
        library_path.replace_extension(prebuilt_library_extension);
        mod.code_handle = std::make_unique<DynamicLibraryCodeHandle>(library_path, context, inputs);
        // On failure the handle is dropped, so the mod keeps no partly bound library.
        if (!mod.code_handle->good()) {
            mod.code_handle.reset();
            error_param = narrow(library_path);
            return CodeModLoadError::FailedToLoadNativeCode;
        }
        std::string version_detail;
        const CodeModLoadError version_error = validate_api_version(mod.code_handle->get_api_version(), version_detail);
        if (version_error != CodeModLoadError::Good) {
            // error_param names the library file. For an unsupported version, ":" and the version
            // are appended, for example "name.dll:3".
            error_param = narrow(library_path.filename());
            if (version_error == CodeModLoadError::UnsupportedApiVersion) {
                error_param += ":" + version_detail;
            }
            return version_error;
        }
    } else {
        // Live mods get an empty section index map and are not regenerated, so the handle
        // allocates its own section table.
        auto live = std::make_unique<LiveRecompilerCodeHandle>(context, inputs, std::move(built_in.entry_hooks),
                                                               std::move(built_in.return_hooks),
                                                               std::vector<size_t>{}, false);
        if (!live->good()) {
            // The new handle is still local, so this reset drops any handle left from an earlier
            // load.
            mod.code_handle.reset();
            error_param = live->failure_reason();
            return CodeModLoadError::FailedToRecompile;
        }
        mod.code_handle = std::move(live);
    }
    // Nothing from an earlier load of this mod stays reachable.
    mod.native_library_exports.clear();
    // Loading stops at the first native library that fails, and that library's error is returned.
    for (const NativeLibraryManifest& library : mod.manifest.native_libraries) {
        const CodeModLoadError error = mod.load_native_library(library, error_param);
        if (error != CodeModLoadError::Good) {
            return error;
        }
    }
    // Each function is registered at its placed game address: its built vram shifted by its
    // section's displacement. For example, vram 0x80000010 in a section built at 0x80000000 and
    // placed at 0x80100540 is registered at 0x80100550.
    for (size_t f = 0; f < context.functions.size(); f++) {
        const D64Ovodir::Function& function = context.functions[f];
        if (function.section_index >= context.sections.size()) {
            return CodeModLoadError::FailedToParseSyms;
        }
        const D64Ovodir::Section& section = context.sections[function.section_index];
        const uint32_t address = function.vram + mod.section_load_addresses[function.section_index] - section.ram_addr;
        recomp::overlays::add_loaded_function(static_cast<int32_t>(address),
                                              host_function(mod.code_handle->get_function_handle(f)));
    }
    return CodeModLoadError::Good;
}

CodeModLoadError ModContext::resolve_code_dependencies(ModHandle& mod, size_t mod_index,
                                                       const BasePatchedFuncs& base_patched_funcs,
                                                       std::string& error_param) {
    const D64Ovodir::Context& context = *mod.recompiler_context;
    // References, imports and callbacks are linked in that order, stopping at the first error.
    // Hooks and section addresses follow. Replacements come last, so a failure in an earlier step
    // leaves no base function patched.
    CodeModLoadError error = mod.code_handle->populate_reference_symbols(context, error_param);
    if (error == CodeModLoadError::Good) {
        error = link_imports(mod, mod_index, error_param);
    }
    if (error == CodeModLoadError::Good) {
        error = link_callbacks(mod, mod_index, error_param);
    }
    if (error != CodeModLoadError::Good) {
        return error;
    }
    for (const D64Ovodir::FunctionHook& hook : context.hooks) {
        auto slot = hook_slots.find(hook_definition(hook));
        // A hook missing from hook_slots was never seen by init_mod_code, so it is reported as an
        // internal error.
        if (slot == hook_slots.end()) {
            error_param = "Failed to register hook";
            return CodeModLoadError::InternalError;
        }
        register_hook(slot->second, mod_index, mod.code_handle->get_function_handle(hook.func_index));
    }
    // Section addresses are given to the code handle only after every earlier link has succeeded.
    for (size_t j = 0; j < context.sections.size(); j++) {
        mod.code_handle->set_local_section_address(j, static_cast<int32_t>(mod.section_load_addresses[j]));
    }
    return link_replacements(mod, base_patched_funcs, error_param);
}

CodeModLoadError ModContext::link_imports(ModHandle& mod, size_t mod_index, std::string& error_param) {
    const D64Ovodir::Context& context = *mod.recompiler_context;
    // Import n of the Context fills slot n of the code handle.
    for (size_t n = 0; n < context.import_symbols.size(); n++) {
        const D64Ovodir::ImportSymbol& import = context.import_symbols[n];
        const std::string& name = import.base.name;
        const std::string& dependency = context.dependencies[import.dependency_index];
        FunctionHandle function{static_cast<GuestFunction*>(nullptr)};
        bool found = false;
        if (dependency == base_game_dependency) {
            // For the base game, a plain export is used directly. Otherwise an extended export is
            // wrapped in a shim carrying mod_index, and the shim is kept in `shims` so its
            // function stays valid.
            if (GuestFunction* plain = recomp::overlays::get_base_export(name); plain != nullptr) {
                function = plain;
                found = true;
            } else if (auto ext = recomp::overlays::get_ext_base_export(name); ext != nullptr) {
                shims.push_back(std::make_unique<D64Ovodir::ShimFunction>(ext, mod_index));
                function = shims.back()->get_func();
                found = true;
            }
        } else if (dependency == own_mod_dependency) {
            found = mod.get_export_function(name, function);
        } else if (auto loaded = loaded_mods_by_id.find(dependency); loaded != loaded_mods_by_id.end()) {
            // A loaded dependency must export the name; otherwise the result is InvalidImport.
            found = opened_mods[loaded->second].get_export_function(name, function);
        } else if (mod.manifest.dependencies_by_id.contains(dependency)) {
            // A dependency that is declared but not loaded gets a shim that calls
            // unmet_dependency_handler. The mod index is packed in the low 32 bits and the import
            // index in the high 32, so mod 3 and import 2 give 0x0000000200000003.
            shims.push_back(std::make_unique<D64Ovodir::ShimFunction>(unmet_dependency_handler,
                                                                      mod_index + (uint64_t{n} << 32)));
            function = shims.back()->get_func();
            found = true;
        } else {
            // init_mod_code already refuses any dependency that is neither special, loaded nor
            // declared, so reaching this branch counts as an internal error.
            error_param = "Failed to find import dependency while loading code: " + dependency;
            return CodeModLoadError::InternalError;
        }
        if (!found) {
            error_param = dependency + ":" + name;
            return CodeModLoadError::InvalidImport;
        }
        mod.code_handle->set_imported_function(n, function);
    }
    return CodeModLoadError::Good;
}

CodeModLoadError ModContext::link_callbacks(ModHandle& mod, size_t mod_index, std::string& error_param) {
    const D64Ovodir::Context& context = *mod.recompiler_context;
    for (const D64Ovodir::Callback& callback : context.callbacks) {
        const D64Ovodir::DependencyEvent& event = context.dependency_events[callback.dependency_event_index];
        const std::string& dependency = context.dependencies[event.dependency_index];
        size_t event_index = recomp::overlays::no_event_index;
        bool found = false;
        if (dependency == base_game_dependency) {
            event_index = recomp::overlays::get_base_event_index(event.event_name);
            found = event_index != recomp::overlays::no_event_index;
        } else if (dependency == own_mod_dependency) {
            found = mod.get_global_event_index(event.event_name, event_index);
        } else if (auto loaded = loaded_mods_by_id.find(dependency); loaded != loaded_mods_by_id.end()) {
            found = opened_mods[loaded->second].get_global_event_index(event.event_name, event_index);
        } else if (auto declared = mod.manifest.dependencies_by_id.find(dependency);
                   declared != mod.manifest.dependencies_by_id.end() &&
                   mod.manifest.dependencies[declared->second].optional) {
            continue;
        } else {
            error_param = "Failed to find callback dependency while loading code: " + dependency;
            return CodeModLoadError::InternalError;
        }
        if (!found) {
            error_param = dependency + ":" + event.event_name;
            return CodeModLoadError::InvalidCallbackEvent;
        }
        // The callback is registered under the event's global index, with the function at the
        // callback's Context index.
        register_event_callback(event_index, mod_index, mod.code_handle->get_function_handle(callback.function_index));
    }
    return CodeModLoadError::Good;
}

CodeModLoadError ModContext::link_replacements(ModHandle& mod, const BasePatchedFuncs& base_patched_funcs,
                                               std::string& error_param) {
    const D64Ovodir::Context& context = *mod.recompiler_context;
    for (const D64Ovodir::FunctionReplacement& replacement : context.replacements) {
        // Each target must exist, must not be base-patched unless forced, and must not already be
        // patched by another mod.
        GuestFunction* target = recomp::overlays::get_func_by_section_rom_function_vram(
            replacement.original_section_vrom, replacement.original_vram);
        if (target == nullptr) {
            error_param = function_detail(replacement.original_section_vrom, replacement.original_vram);
            return CodeModLoadError::InvalidFunctionReplacement;
        }
        const bool forced = (replacement.flags & D64Ovodir::ReplacementFlags::Force) != 0;
        if (!forced && base_patched_funcs.contains(target)) {
            error_param = function_detail(replacement.original_section_vrom, replacement.original_vram);
            return CodeModLoadError::BaseRecompConflict;
        }
        // Force does not override a conflict with another mod; error_param names the mod that
        // patched first.
        if (auto earlier = patched_funcs.find(target); earlier != patched_funcs.end()) {
            error_param = earlier->second.mod_id;
            return CodeModLoadError::ModConflict;
        }
        // The target's bytes are saved before patch_func changes them, and recorded together with
        // the owning mod's id.
        ReplacedFunction data{save_func_bytes(target), mod.manifest.mod_id};
        if (!patch_func(target, mod.code_handle->get_function_handle(replacement.func_index))) {
            error_param = function_detail(replacement.original_section_vrom, replacement.original_vram);
            return CodeModLoadError::InternalError;
        }
        patched_funcs.emplace(target, std::move(data));
    }
    return CodeModLoadError::Good;
}

// Unpacks the value packed in link_imports: the low 32 bits are the mod index and the high 32 bits
// are the import index. It shows a message box, then exits the process.
void unmet_dependency_handler(uint8_t*, recomp_context*, uint64_t reason) {
    const uint64_t mod_index = reason & 0xFFFFFFFFu;
    const uint64_t import_index = reason >> 32;
    const std::string display_name = get_mod_display_name(mod_index);
    const auto [dependency_id, function_name] = get_mod_import_info(mod_index, import_index);
    const std::string text = "Fatal error in mod \"" + display_name + "\": Called function \"" + function_name +
                             "\" in unmet optional dependency \"" + dependency_id + "\".\n";
    zaziridured::error_handling::message_box(text.c_str());
    zaziridured::error_handling::quick_exit("tools/D64AdodevUduvade/duridorid/src/mods", 2670,
                                            "unmet_dependency_handler", 1);
}

} // namespace recomp::mods
