// Fixed English texts of the mod system's result codes.
#include <array>
#include <string_view>

#include "recomp/mods.hpp"

namespace recomp::mods {

namespace {

// The position of each text is the numeric value of the ModOpenError it describes, so the order
// here must follow the enum's values; a value with no entry falls through to the "Unknown" message
// in error_to_string.
constexpr std::array<std::string_view, 21> mod_open_error_texts{
    "Good",
    "Mod does not exist",
    "Mod is not a file or folder",
    "Error reading mod file(s)",
    "Mod is an invalid zip file",
    "Mod is missing a mod.json",
    "Failed to parse mod's mod.json",
    "Mod's mod.json has an invalid schema",
    "Incorrect type for field in mod.json",
    "Missing required field in config schema in mod.json",
    "Incorrect type for field in config schema in mod.json",
    "Invalid default for option in config schema in mod.json",
    "Invalid version string in mod.json",
    "Invalid minimum recomp version string in mod.json",
    "Invalid dependency string in mod.json",
    "Missing required field in mod.json",
    "Duplicate mod found",
    "Mod is for a different game",
    "Invalid disable option dependency in mod.json",
    "Invalid hidden option dependency in mod.json",
    "Duplicate enum strings found in mod.json (enum strings are case insensitive)",
};

// The position of each text is the numeric value of the ModLoadError it describes, so the order
// must follow that enum.
constexpr std::array<std::string_view, 8> mod_load_error_texts{
    "Good",
    "Invalid game",
    "Mod requires a newer version of this project",
    "Missing dependency",
    "Wrong dependency version",
    "Failed to load mod code",
    "ROM patch mod conflict",
    "Invalid ROM patch",
};

// The position of each text is the numeric value of the CodeModLoadError it describes, so the
// order must follow that enum.
constexpr std::array<std::string_view, 24> code_mod_load_error_texts{
    "Good",
    "Code mod loading internal error",
    "Mod has a symbol file but no binary file",
    "Mod has a binary file but no symbol file",
    "Failed to parse mod symbol file",
    "Dependency is present in mod symbols but not in the manifest",
    "Failed to load offline mod library",
    "Failed to load mod library",
    "Failed to find native export",
    "Failed to recompile mod",
    "Reference symbol does not exist",
    "Imported function not found",
    "Event for callback not found",
    "Function to be replaced does not exist",
    "Function hooks are currently unavailable in this project",
    "Function to be hooked does not exist",
    "Function is not hookable",
    "Failed to find replacement function",
    "Attempted to replace a function that's been patched by the base recomp",
    "Conflicts with other mod",
    "Duplicate exports in mod",
    "Offline recompiled mod has a function hooked by another mod",
    "Mod DLL does not specify an API version",
    "Mod DLL has an unsupported API version",
};

// Entry 0 is also the text given for any status value outside this table.
constexpr std::array<std::string_view, 4> deprecation_texts{
    "Reason is unknown",
    "This mod has already been integrated into the game",
    "This version of the mod is known to cause issues. Please update it",
    "This mod is known to cause issues. Please uninstall it",
};

// The array argument is unnamed and only supplies N by deduction. The negative test runs first so
// the cast to size_t never turns a negative value into a huge index; for example, -1 would
// otherwise become SIZE_MAX.
template <size_t N>
bool in_table(const std::array<std::string_view, N>&, int32_t value) {
    return value >= 0 && static_cast<size_t>(value) < N;
}

} // namespace

// A value inside the table gives its text; a value outside it, such as 25, gives "Unknown mod
// opening error: 25".
std::string error_to_string(ModOpenError error) {
    const int32_t value = static_cast<int32_t>(error);
    if (in_table(mod_open_error_texts, value)) {
        return std::string{mod_open_error_texts[value]};
    }
    return "Unknown mod opening error: " + std::to_string(value);
}

std::string error_to_string(ModLoadError error) {
    const int32_t value = static_cast<int32_t>(error);
    if (in_table(mod_load_error_texts, value)) {
        return std::string{mod_load_error_texts[value]};
    }
    // This message and the code-load one have no colon, so value 9 gives "Unknown mod loading
    // error 9".
    return "Unknown mod loading error " + std::to_string(value);
}

std::string error_to_string(CodeModLoadError error) {
    const int32_t value = static_cast<int32_t>(error);
    if (in_table(code_mod_load_error_texts, value)) {
        return std::string{code_mod_load_error_texts[value]};
    }
    return "Unknown code mod loading error " + std::to_string(value);
}

// Unlike the error_to_string overloads, an unknown status does not show its number: value 7, for
// example, gives the index 0 text "Reason is unknown".
std::string deprecation_status_to_message(DeprecationStatus status) {
    const int32_t value = static_cast<int32_t>(status);
    return std::string{deprecation_texts[in_table(deprecation_texts, value) ? value : 0]};
}

} // namespace recomp::mods
