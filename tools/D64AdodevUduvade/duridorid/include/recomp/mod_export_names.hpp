#pragma once
// The names under which the runtime exports functions to mod code: a mod
// imports them from the dependency "*". The runtime registers every one of
// them (the guest heap's two, the option, path and save-file functions, and
// the hook getters); the mod tool names them to an author who called one
// without importing it. Header only, for the tool's own build.

#include <array>
#include <string_view>

namespace recomp::mods {

inline constexpr std::array<std::string_view, 23> runtime_export_names{
    "recomp_alloc",
    "recomp_free",
    "recomp_get_config_u32",
    "recomp_get_config_double",
    "recomp_get_config_string",
    "recomp_free_config_string",
    "recomp_get_mod_version",
    "recomp_change_save_file",
    "recomp_get_save_file_path",
    "recomp_get_mod_folder_path",
    "recomp_get_mod_file_path",
    "recomp_is_dependency_met",
    "recomphook_get_return_s32",
    "recomphook_get_return_u32",
    "recomphook_get_return_ptr",
    "recomphook_get_return_s16",
    "recomphook_get_return_u16",
    "recomphook_get_return_s8",
    "recomphook_get_return_u8",
    "recomphook_get_return_s64",
    "recomphook_get_return_u64",
    "recomphook_get_return_float",
    "recomphook_get_return_double",
};

} // namespace recomp::mods
