// Code handles: live-recompiled mod code and prebuilt mod libraries.
#include <sstream>

#include <fmt/format.h>

#include "D64Ovodir/context.hpp"
#include "D64Ovodir/live_generator.hpp"
#include "recomp/mod_code.hpp"
#include "recomp/mod_hooks.hpp"
#include "recomp/mods.hpp"
#include "recomp/overlays.hpp"
#include "zaziridured/ultra.hpp"
#include "dynamic_library_platform.hpp"

namespace recomp::mods {

namespace {

// The relocation type that is_base_game_call treats as a call. Only relocations of this type take
// a slot in the reference-symbol table.
constexpr uint8_t jump_reloc_type = 4; // MIPS 26-bit jump

// A relocation needs a reference-symbol slot when it is a jump to a reference symbol whose target
// section is neither the event section nor the import section. count_base_game_calls and
// DynamicLibraryCodeHandle::populate_reference_symbols both use this test, so the slots one counts
// are the slots the other fills.
bool is_base_game_call(const D64Ovodir::Reloc& reloc) {
    return reloc.type == jump_reloc_type && reloc.reference_symbol &&
           reloc.target_section != D64Ovodir::event_section_index &&
           reloc.target_section != D64Ovodir::import_section_index;
}

// Counts the slots the prebuilt library's reference-symbol array must hold. The walk goes through
// sections in order, then relocations within each, which is the same order
// populate_reference_symbols fills them in. For example, two matching relocations in section 0 and
// one in section 1 give 3, filled as slots 0, 1 and 2.
size_t count_base_game_calls(const D64Ovodir::Context& context) {
    size_t count = 0;
    for (const D64Ovodir::Section& section : context.sections) {
        for (const D64Ovodir::Reloc& reloc : section.relocs) {
            count += is_base_game_call(reloc) ? 1 : 0;
        }
    }
    return count;
}

} // namespace

// Gives the symbol name a prebuilt library exports for function `index`. A named function uses its
// own name; an unnamed one uses the prefix followed by the decimal index, so index 7 gives the
// prefix plus "7". `index` must be within context.functions.
std::string library_function_name(const D64Ovodir::Context& context, size_t index) {
    const std::string& name = context.functions[index].name;
    return name.empty() ? library_names::unnamed_function_prefix + std::to_string(index) : name;
}

// The section is printed in hex without a leading 0x, and the offset with one. For example,
// section 2 and offset 0x40 give "section: 2 func offset: 0x40".
std::string reference_symbol_detail(uint16_t section, uint32_t offset) {
    return fmt::format("section: {:x} func offset: 0x{:x}", section, offset);
}

// There are three outcomes. The supported version gives Good. no_api_version, which a library
// without a version symbol reports, gives NoSpecifiedApiVersion. Any other value gives
// UnsupportedApiVersion with its decimal text in error_param. error_param is written only in that
// last case.
CodeModLoadError validate_api_version(uint32_t version, std::string& error_param) {
    if (version == supported_api_version) {
        return CodeModLoadError::Good;
    }
    if (version == no_api_version) {
        return CodeModLoadError::NoSpecifiedApiVersion;
    }
    error_param = std::to_string(version);
    return CodeModLoadError::UnsupportedApiVersion;
}

// Bundles the runtime callbacks and the section-address table with this mod's first event index.
// Both kinds of code handle take this bundle.
ModCodeHandleInputs runtime_code_inputs(uint32_t base_event_index) {
    return ModCodeHandleInputs{
        .base_event_index = base_event_index,
        .recomp_trigger_event = recomp_trigger_event,
        .get_function = get_function,
        .cop0_status_write = cop0_status_write,
        .cop0_status_read = cop0_status_read,
        .switch_error = switch_error,
        .do_break = do_break,
        .reference_section_addresses = section_addresses,
    };
}

// --- DynamicLibrary ------------------------------------------------------------

DynamicLibrary::DynamicLibrary(const std::filesystem::path& path) {
    // If the path cannot be made absolute, the path as given is passed to the loader instead.
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    handle = platform::open_library(ec ? path : absolute);
    if (handle != nullptr) {
        // The version is read from a variable the library exports. A library that lacks the
        // variable gets no_api_version.
        const auto* version = static_cast<const uint32_t*>(get_symbol(library_names::api_version));
        api_version = version != nullptr ? *version : no_api_version;
    }
}

// Closes the library only if it opened. Any function or variable pointer taken from the library is
// invalid afterwards.
DynamicLibrary::~DynamicLibrary() {
    if (handle != nullptr) {
        platform::close_library(handle);
    }
}

// Returns null both when the library did not load and when the symbol is absent, so a caller
// checks only one value.
void* DynamicLibrary::get_symbol(const char* name) const {
    return handle != nullptr ? platform::find_symbol(handle, name) : nullptr;
}

// --- DynamicLibraryCodeHandle --------------------------------------------------

DynamicLibraryCodeHandle::DynamicLibraryCodeHandle(const std::filesystem::path& dll_path,
                                                   const D64Ovodir::Context& context,
                                                   const ModCodeHandleInputs& inputs) {
    // Each failure below clears is_good and returns early, leaving the later pointers unset, so
    // good() must be checked before anything else is used.
    dynamic_lib = std::make_unique<DynamicLibrary>(dll_path);
    if (!dynamic_lib->loaded()) {
        is_good = false;
        return;
    }
    // Looks up one exported symbol per Context function, named by library_function_name. Index i
    // here is the index that get_function_handle, hooks, callbacks and replacements use later. A
    // single missing symbol fails the whole handle.
    functions.resize(context.functions.size());
    for (size_t i = 0; i < functions.size(); i++) {
        functions[i] =
            reinterpret_cast<GuestFunction*>(dynamic_lib->get_symbol(library_function_name(context, i).c_str()));
        if (functions[i] == nullptr) {
            is_good = false;
            return;
        }
    }
    // Binding must succeed before the writes that follow, because they store through the pointers
    // it found.
    if (!bind_variables(context)) {
        is_good = false;
        return;
    }
    *base_event_index = inputs.base_event_index;
    *recomp_trigger_event = inputs.recomp_trigger_event;
    *get_function = inputs.get_function;
    *cop0_status_write = inputs.cop0_status_write;
    *cop0_status_read = inputs.cop0_status_read;
    *switch_error = inputs.switch_error;
    *do_break = inputs.do_break;
    *reference_section_addresses = inputs.reference_section_addresses;
}

// Looks the contract's variables up; every array must declare, through its
// count, room for what the Context needs of it.
bool DynamicLibraryCodeHandle::bind_variables(const D64Ovodir::Context& context) {
    auto symbol = [this](const std::string& name) { return dynamic_lib->get_symbol(name.c_str()); };
    // Reads the exported companion count (the name plus count_suffix) and requires it to be at
    // least `needed`. For example, a Context with 5 imports needs the imported-funcs count to be 5
    // or more. A missing count also fails.
    auto array_fits = [&](const char* name, size_t needed) {
        const auto* count = static_cast<const uint32_t*>(symbol(std::string(name) + library_names::count_suffix));
        return count != nullptr && *count >= needed;
    };
    // Each lookup result is stored even when it is null. all_present then rejects the library if
    // any one of them is missing.
    imported_funcs = static_cast<GuestFunction**>(symbol(library_names::imported_funcs));
    reference_symbol_funcs = static_cast<GuestFunction**>(symbol(library_names::reference_symbol_funcs));
    base_event_index = static_cast<uint32_t*>(symbol(library_names::base_event_index));
    recomp_trigger_event = static_cast<decltype(recomp_trigger_event)>(symbol("recomp_trigger_event"));
    get_function = static_cast<decltype(get_function)>(symbol("get_function"));
    cop0_status_write = static_cast<decltype(cop0_status_write)>(symbol("cop0_status_write"));
    cop0_status_read = static_cast<decltype(cop0_status_read)>(symbol("cop0_status_read"));
    switch_error = static_cast<decltype(switch_error)>(symbol("switch_error"));
    do_break = static_cast<decltype(do_break)>(symbol("do_break"));
    reference_section_addresses = static_cast<int32_t**>(symbol("reference_section_addresses"));
    section_addresses = static_cast<int32_t*>(symbol(library_names::section_addresses));
    const bool all_present = imported_funcs != nullptr && reference_symbol_funcs != nullptr &&
                             base_event_index != nullptr && recomp_trigger_event != nullptr &&
                             get_function != nullptr && cop0_status_write != nullptr && cop0_status_read != nullptr &&
                             switch_error != nullptr && do_break != nullptr &&
                             reference_section_addresses != nullptr && section_addresses != nullptr;
    // These three checks bound the later writes. set_imported_function, populate_reference_symbols
    // and set_local_section_address index these arrays with no checks of their own, by import
    // index, reference slot and section index.
    return all_present && array_fits(library_names::imported_funcs, context.import_symbols.size()) &&
           array_fits(library_names::reference_symbol_funcs, count_base_game_calls(context)) &&
           array_fits(library_names::section_addresses, context.sections.size());
}

// The function pointers are dropped before the library closes, because they point into it.
DynamicLibraryCodeHandle::~DynamicLibraryCodeHandle() {
    functions.clear();
    dynamic_lib.reset();
}

// is_good alone is not enough, because set_bad releases the library as well as clearing the flag.
bool DynamicLibraryCodeHandle::good() { return dynamic_lib != nullptr && dynamic_lib->loaded() && is_good; }

// Returns the version captured when the library opened. It dereferences dynamic_lib, so the
// library must still be held.
uint32_t DynamicLibraryCodeHandle::get_api_version() { return dynamic_lib->api_version; }

// Writes the host pointer into the library's import table. `index` is bounded by the import count
// that bind_variables checked.
void DynamicLibraryCodeHandle::set_imported_function(size_t index, FunctionHandle function) {
    imported_funcs[index] = host_function(function);
}

// Walks the relocations in the same order as count_base_game_calls, so `next` stays below the
// count that array_fits accepted. It stops at the first target the overlay tables cannot resolve;
// slots filled before that stay filled, and error_param names that section and offset.
CodeModLoadError DynamicLibraryCodeHandle::populate_reference_symbols(const D64Ovodir::Context& context,
                                                                      std::string& error_param) {
    size_t next = 0;
    for (const D64Ovodir::Section& section : context.sections) {
        for (const D64Ovodir::Reloc& reloc : section.relocs) {
            if (!is_base_game_call(reloc)) {
                continue;
            }
            GuestFunction* found = recomp::overlays::get_func_by_section_index_function_offset(
                reloc.target_section, reloc.target_section_offset);
            if (found == nullptr) {
                error_param = reference_symbol_detail(reloc.target_section, reloc.target_section_offset);
                return CodeModLoadError::InvalidReferenceSymbol;
            }
            reference_symbol_funcs[next++] = found;
        }
    }
    return CodeModLoadError::Good;
}

// Reads back the value the constructor wrote into the library's variable.
uint32_t DynamicLibraryCodeHandle::get_base_event_index() { return *base_event_index; }

// `index` is a section index, bounded by the section count that bind_variables checked.
void DynamicLibraryCodeHandle::set_local_section_address(size_t index, int32_t address) {
    section_addresses[index] = address;
}

// `index` follows Context function order, the same order the constructor used for its lookups.
FunctionHandle DynamicLibraryCodeHandle::get_function_handle(size_t index) { return functions[index]; }

// Releases the library, after which good() returns false. Function pointers taken from the library
// must not be called after this.
void DynamicLibraryCodeHandle::set_bad() {
    dynamic_lib.reset();
    is_good = false;
}

// --- LiveRecompilerCodeHandle --------------------------------------------------

LiveRecompilerCodeHandle::LiveRecompilerCodeHandle(const D64Ovodir::Context& context,
                                                   const ModCodeHandleInputs& inputs,
                                                   std::unordered_map<size_t, size_t>&& entry_hooks,
                                                   std::unordered_map<size_t, size_t>&& return_hooks,
                                                   std::vector<size_t>&& local_section_index_map, bool regenerated) {
    // A regenerated handle allocates no section table of its own. The generator is pointed at the
    // reference section table instead and local_section_addresses stays null, so
    // set_local_section_address must not be called on such a handle.
    if (!regenerated) {
        local_section_addresses = std::make_unique<int32_t[]>(context.sections.size());
    }
    base_event_index = inputs.base_event_index;

    // Copies the runtime callbacks into the generator's inputs. pause_self and run_hook are not
    // taken from `inputs`.
    D64Ovodir::LiveGeneratorInputs live_inputs{};
    live_inputs.base_event_index = inputs.base_event_index;
    live_inputs.cop0_status_write = inputs.cop0_status_write;
    live_inputs.cop0_status_read = inputs.cop0_status_read;
    live_inputs.switch_error = inputs.switch_error;
    live_inputs.do_break = inputs.do_break;
    live_inputs.get_function = inputs.get_function;
    live_inputs.pause_self = ::pause_self;
    live_inputs.trigger_event = inputs.recomp_trigger_event;
    live_inputs.reference_section_addresses = inputs.reference_section_addresses;
    live_inputs.local_section_addresses =
        regenerated ? inputs.reference_section_addresses : local_section_addresses.get();
    live_inputs.run_hook = run_hook;
    // The moved-in containers are copied and then cleared, so the caller's moved-from objects end
    // up empty.
    live_inputs.entry_hooks.insert(entry_hooks.begin(), entry_hooks.end());
    live_inputs.return_hooks.insert(return_hooks.begin(), return_hooks.end());
    live_inputs.local_section_index_map.assign(local_section_index_map.begin(), local_section_index_map.end());
    entry_hooks.clear();
    return_hooks.clear();
    local_section_index_map.clear();

    // All functions are compiled in index order into one generator. The first failure stops the
    // loop, but finish() still runs, so output always exists and failure_reason can report.
    D64Ovodir::LiveGenerator generator{context.functions.size(), live_inputs};
    bool all_compiled = true;
    for (size_t i = 0; i < context.functions.size(); i++) {
        // The text output and any static functions gathered by each call are dropped; only the
        // code held by the generator is kept.
        std::ostringstream discarded;
        std::vector<std::vector<uint32_t>> static_functions;
        if (!D64Ovodir::recompile_function_live(generator, context, i, discarded, static_functions, true)) {
            all_compiled = false;
            break;
        }
    }
    output = std::make_unique<D64Ovodir::LiveGeneratorOutput>(generator.finish());
    // Both every per-function result and the generator's own flag must be good.
    is_good = all_compiled && output->good;
}

LiveRecompilerCodeHandle::~LiveRecompilerCodeHandle() {
    local_section_addresses.reset();
    output.reset();
}

// Points the generated jump for import `index` at the host function.
void LiveRecompilerCodeHandle::set_imported_function(size_t index, FunctionHandle function) {
    output->populate_import_symbol_jumps(index, host_function(function));
}

// The Context is not used here. The generator recorded its own list of reference jumps, each with
// a section and an offset. Resolution stops at the first jump the overlay tables cannot find.
CodeModLoadError LiveRecompilerCodeHandle::populate_reference_symbols(const D64Ovodir::Context&,
                                                                      std::string& error_param) {
    for (size_t i = 0; i < output->num_reference_symbol_jumps(); i++) {
        const D64Ovodir::ReferenceJumpDetails details = output->get_reference_symbol_jump_details(i);
        GuestFunction* found =
            recomp::overlays::get_func_by_section_index_function_offset(details.section, details.section_offset);
        if (found == nullptr) {
            error_param = reference_symbol_detail(details.section, details.section_offset);
            return CodeModLoadError::InvalidReferenceSymbol;
        }
        output->set_reference_symbol_jump(i, found);
    }
    return CodeModLoadError::Good;
}

// Writes the table the generated code reads for this mod's section addresses.
// resolve_code_dependencies sets every index once linking has succeeded.
void LiveRecompilerCodeHandle::set_local_section_address(size_t index, int32_t address) {
    local_section_addresses[index] = address;
}

// `index` is the Context function index, which matches the compile order in the constructor.
FunctionHandle LiveRecompilerCodeHandle::get_function_handle(size_t index) { return output->functions[index]; }

// Empty when output was never built. Otherwise it is the generator's failure text, which
// load_mod_code copies into error_param.
std::string LiveRecompilerCodeHandle::failure_reason() const { return output != nullptr ? output->failure : ""; }

} // namespace recomp::mods
