// The recompiler's model of one body of MIPS code: its sections with their
// relocations, its functions, the symbols it links against, the mods it
// depends on and what it imports, exports, replaces, hooks and provides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace D64Ovodir {

// Section numbers with a fixed meaning; they never index `sections`.
inline constexpr uint16_t absolute_section_index = 0xFFFE;
inline constexpr uint16_t import_section_index = 0xFFFD;
inline constexpr uint16_t event_section_index = 0xFFFC;

// MIPS ELF relocation types used by mod code.
enum class RelocType : uint8_t {
    R_MIPS_NONE = 0,
    R_MIPS_32 = 2,
    R_MIPS_26 = 4,
    R_MIPS_HI16 = 5,
    R_MIPS_LO16 = 6,
};

struct Reloc {
    uint32_t address = 0;               // vram of the relocated instruction
    uint32_t target_section_offset = 0; // offset of the target in its section
    uint32_t symbol_index = 0;          // imports, events, reference symbols
    uint16_t target_section = 0;        // section index or a special value
    uint8_t type = 0;                   // RelocType value
    bool reference_symbol = false;      // the target lies outside this body
};

struct Section {
    uint32_t rom_addr = 0;
    uint32_t ram_addr = 0;
    uint32_t size = 0;
    uint32_t bss_size = 0;
    std::vector<uint32_t> function_slots;
    std::vector<Reloc> relocs;
    std::string name;
    uint16_t bss_section_index = 0xFFFF;
    bool reserved_flag = false;
    bool relocatable = false;
    bool reserved_flag_2 = false;
    bool fixed_address = false;
    bool globally_loaded = false;
    std::optional<uint32_t> gp_ram_addr;
};

struct ReferenceSection {
    uint32_t rom_addr = 0;
    uint32_t ram_addr = 0;
    uint32_t size = 0;
    bool relocatable = false;
};

struct ReferenceSymbol {
    std::string name;
    uint16_t section_index = 0;
    uint32_t section_offset = 0;
    bool is_function = false;
};

struct SymbolReference {
    uint16_t section_index = 0;
    size_t symbol_index = 0;
};

struct ImportSymbol {
    ReferenceSymbol base;
    size_t dependency_index = 0;
};

struct DependencyEvent {
    size_t dependency_index = 0;
    std::string event_name;
};

struct Callback {
    size_t function_index = 0;
    size_t dependency_event_index = 0;
};

struct FunctionReplacement {
    uint32_t func_index = 0;
    uint32_t original_section_vrom = 0;
    uint32_t original_vram = 0;
    uint32_t flags = 0; // bit 0: force
};

struct FunctionHook {
    uint32_t func_index = 0;
    uint32_t original_section_vrom = 0;
    uint32_t original_vram = 0;
    uint32_t flags = 0; // bit 0: run at the hooked function's return
};

namespace HookFlags {
inline constexpr uint32_t AtReturn = 1u << 0;
}
namespace ReplacementFlags {
inline constexpr uint32_t Force = 1u << 0;
}

struct Function {
    uint32_t vram = 0;
    uint32_t rom = 0;
    std::vector<uint32_t> words; // big-endian words as stored in the image
    std::string name;
    uint16_t section_index = 0;
    bool reserved_flag = false;
    bool reserved_flag_2 = false;
    bool stubbed = false;
    std::unordered_map<int32_t, std::string> function_hooks;
};

class Context {
public:
    std::vector<ReferenceSection> reference_sections;
    std::vector<ReferenceSymbol> reference_symbols;
    std::unordered_map<std::string, SymbolReference> reference_symbols_by_name;
    bool keep_all_reference_relocs = false;
    std::vector<Section> sections;
    std::vector<Function> functions;
    std::vector<std::vector<size_t>> section_functions;
    std::unordered_map<uint32_t, std::vector<size_t>> functions_by_vram;
    std::unordered_map<uint16_t, uint16_t> section_redirects;
    std::vector<uint8_t> rom;
    bool skip_jal_addend_check = true;
    bool lookup_all_jals = false;
    std::unordered_map<std::string, size_t> indices_by_name;
    std::vector<std::string> dependencies;
    std::unordered_map<std::string, size_t> dependencies_by_name;
    std::vector<ImportSymbol> import_symbols;
    std::vector<DependencyEvent> dependency_events;
    std::vector<std::unordered_map<std::string, size_t>> dependency_events_by_name;
    std::vector<std::unordered_map<std::string, size_t>> dependency_imports_by_name;
    std::vector<FunctionReplacement> replacements;
    std::vector<size_t> exported_funcs;
    std::vector<Callback> callbacks;
    std::vector<ReferenceSymbol> event_symbols;
    std::vector<FunctionHook> hooks;
    bool trace_mode = false;

    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    Context(Context&& other) noexcept;
    Context& operator=(Context&& other) noexcept;
    ~Context() = default;

    // Records an event this body provides; the name map then points at it,
    // replacing any earlier entry of that name.
    void add_event_symbol(const std::string& name);
};

} // namespace D64Ovodir
