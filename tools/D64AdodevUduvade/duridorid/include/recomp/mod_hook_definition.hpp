#pragma once
// A hook target: a game function, named by the ROM address of its code
// section and its start address, hooked on entry or at return. The key of
// the registry's hook slots.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace recomp::mods {

struct HookDefinition {
    uint32_t section_rom = 0;
    uint32_t function_vram = 0;
    bool at_return = false;

    friend bool operator==(const HookDefinition&, const HookDefinition&) = default;
};

// Section first, then function address (both unsigned); the hook kind takes
// no part, so the entry and return hooks of one function are neighbours.
inline bool comes_before_in_regeneration(const HookDefinition& a, const HookDefinition& b) {
    if (a.section_rom != b.section_rom) {
        return a.section_rom < b.section_rom;
    }
    return a.function_vram < b.function_vram;
}

} // namespace recomp::mods

template <>
struct std::hash<recomp::mods::HookDefinition> {
    size_t operator()(const recomp::mods::HookDefinition& hook) const noexcept {
        uint64_t value = (uint64_t{hook.section_rom} << 32) | hook.function_vram | (hook.at_return ? 1u : 0u);
        return static_cast<size_t>(value);
    }
};
