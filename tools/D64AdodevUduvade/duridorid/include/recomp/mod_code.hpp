#pragma once
// The loaded code of one mod and the points through which the runtime is
// linked into it: live-recompiled code or a prebuilt dynamic library behind
// one interface, the native libraries a mod brings for its exports, and the
// redirection of a host function to another by rewriting its first bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "recomp.h"
#include "recomp/mod_function_handle.hpp"
#include "recomp/mod_host_patch.hpp"

namespace D64Ovodir {
class Context;
struct LiveGeneratorOutput;
} // namespace D64Ovodir

namespace recomp::mods {

enum class CodeModLoadError : int32_t;

using GuestFunction = recomp_func_t;

struct ModCodeHandleInputs {
    uint32_t base_event_index = 0;
    void (*recomp_trigger_event)(uint8_t* rdram, recomp_context* ctx, uint32_t event_index) = nullptr;
    GuestFunction* (*get_function)(int32_t vram) = nullptr;
    void (*cop0_status_write)(recomp_context* ctx, uint32_t value) = nullptr;
    gpr (*cop0_status_read)(recomp_context* ctx) = nullptr;
    void (*switch_error)(const char* func, uint32_t vram, uint32_t jtbl) = nullptr;
    void (*do_break)(uint32_t vram) = nullptr;
    int32_t* reference_section_addresses = nullptr;
};

// The inputs every mod's code gets from the runtime (the runtime's entry
// points and section table), with the given base event index.
ModCodeHandleInputs runtime_code_inputs(uint32_t base_event_index);

class ModCodeHandle {
public:
    ModCodeHandle() = default;
    ModCodeHandle(const ModCodeHandle&) = delete;
    ModCodeHandle& operator=(const ModCodeHandle&) = delete;
    virtual ~ModCodeHandle() = default;
    virtual bool good() = 0;
    virtual uint32_t get_api_version() = 0;
    virtual void set_imported_function(size_t index, FunctionHandle function) = 0;
    virtual CodeModLoadError populate_reference_symbols(const D64Ovodir::Context& context,
                                                        std::string& error_param) = 0;
    virtual uint32_t get_base_event_index() = 0;
    virtual void set_local_section_address(size_t index, int32_t address) = 0;
    virtual FunctionHandle get_function_handle(size_t index) = 0;
};

// The API version every library a mod brings must declare.
inline constexpr uint32_t supported_api_version = 1;
// The version a library that exports no "recomp_api_version" is given.
inline constexpr uint32_t no_api_version = 0xFFFFFFFFu;

// 1: Good; no_api_version: NoSpecifiedApiVersion; anything else:
// UnsupportedApiVersion with the value in decimal as the detail.
CodeModLoadError validate_api_version(uint32_t version, std::string& error_param);

// One loaded dynamic library (prebuilt mod code or a native library).
class DynamicLibrary {
public:
    // Loads the library at the absolute form of `path`; libraries it needs
    // are found beside it and in the default places.
    explicit DynamicLibrary(const std::filesystem::path& path);
    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    bool loaded() const { return handle != nullptr; }
    // The address of an exported name, or null.
    void* get_symbol(const char* name) const;

    void* handle = nullptr;
    uint32_t api_version = no_api_version;
};

// Prebuilt code: the functions of a library built ahead of time from the
// mod's symbol file. Beside the functions, the library exports the variables
// below; each array comes with a 32-bit element count "<array>_count" that
// must cover what the mod's Context needs of it.
class DynamicLibraryCodeHandle final : public ModCodeHandle {
public:
    DynamicLibraryCodeHandle(const std::filesystem::path& dll_path, const D64Ovodir::Context& context,
                             const ModCodeHandleInputs& inputs);
    ~DynamicLibraryCodeHandle() override;

    bool good() override;
    uint32_t get_api_version() override;
    void set_imported_function(size_t index, FunctionHandle function) override;
    CodeModLoadError populate_reference_symbols(const D64Ovodir::Context& context, std::string& error_param) override;
    uint32_t get_base_event_index() override;
    void set_local_section_address(size_t index, int32_t address) override;
    FunctionHandle get_function_handle(size_t index) override;
    void set_bad();

private:
    bool bind_variables(const D64Ovodir::Context& context);

    bool is_good = true;
    std::unique_ptr<DynamicLibrary> dynamic_lib;
    std::vector<GuestFunction*> functions;
    GuestFunction** imported_funcs = nullptr;
    GuestFunction** reference_symbol_funcs = nullptr;
    uint32_t* base_event_index = nullptr;
    decltype(ModCodeHandleInputs::recomp_trigger_event)* recomp_trigger_event = nullptr;
    decltype(ModCodeHandleInputs::get_function)* get_function = nullptr;
    decltype(ModCodeHandleInputs::cop0_status_write)* cop0_status_write = nullptr;
    decltype(ModCodeHandleInputs::cop0_status_read)* cop0_status_read = nullptr;
    decltype(ModCodeHandleInputs::switch_error)* switch_error = nullptr;
    decltype(ModCodeHandleInputs::do_break)* do_break = nullptr;
    int32_t** reference_section_addresses = nullptr;
    int32_t* section_addresses = nullptr;
};

// The names a prebuilt library exports for the runtime.
namespace library_names {
inline constexpr const char* api_version = "recomp_api_version";
inline constexpr const char* imported_funcs = "imported_funcs";
inline constexpr const char* reference_symbol_funcs = "reference_symbol_funcs";
inline constexpr const char* base_event_index = "base_event_index";
inline constexpr const char* section_addresses = "section_addresses";
inline constexpr const char* count_suffix = "_count";
inline constexpr const char* unnamed_function_prefix = "mod_func_";
} // namespace library_names

// Live code: every function of a Context recompiled into machine code.
class LiveRecompilerCodeHandle final : public ModCodeHandle {
public:
    LiveRecompilerCodeHandle(const D64Ovodir::Context& context, const ModCodeHandleInputs& inputs,
                             std::unordered_map<size_t, size_t>&& entry_hooks,
                             std::unordered_map<size_t, size_t>&& return_hooks,
                             std::vector<size_t>&& local_section_index_map, bool regenerated);
    ~LiveRecompilerCodeHandle() override;

    bool good() override { return is_good; }
    uint32_t get_api_version() override { return supported_api_version; }
    void set_imported_function(size_t index, FunctionHandle function) override;
    CodeModLoadError populate_reference_symbols(const D64Ovodir::Context& context, std::string& error_param) override;
    uint32_t get_base_event_index() override { return base_event_index; }
    void set_local_section_address(size_t index, int32_t address) override;
    FunctionHandle get_function_handle(size_t index) override;
    // Why the code could not be made, when that is known; empty otherwise.
    std::string failure_reason() const;

private:
    uint32_t base_event_index = 0;
    std::unique_ptr<D64Ovodir::LiveGeneratorOutput> output;
    bool is_good = false;
    std::unique_ptr<int32_t[]> local_section_addresses;
};

// A game function that a mod's replacement redirected: its first bytes
// before the redirection, and the mod.
struct ReplacedFunction {
    PatchData replaced_bytes{};
    std::string mod_id;
};

// The text of a failure to find a base-game function for a reference call.
std::string reference_symbol_detail(uint16_t section, uint32_t offset);
// A game function named in a failure: its section's ROM address and its own.
std::string function_detail(uint32_t section_rom, uint32_t vram);
// A mod function's name, or "mod_func_" and its index when it has none (the
// name a prebuilt library exports it under).
std::string library_function_name(const D64Ovodir::Context& context, size_t index);

} // namespace recomp::mods
