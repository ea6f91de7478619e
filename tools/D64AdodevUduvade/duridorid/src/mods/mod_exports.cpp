// Functions that mod code may import by name: its own option values, its
// version, paths, the save file and the state of its dependencies. Each reads
// its arguments from the guest registers and writes its results into them;
// the "ext" ones also receive the index of the mod that imported them.

#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>

#include "mod_guest_strings.hpp"
#include "recomp/heap.hpp"
#include "recomp/launcher.hpp"
#include "recomp/mod_hooks.hpp"
#include "recomp/mods.hpp"
#include "recomp/overlays.hpp"
#include "recomp/save.hpp"

namespace {

using recomp::config::ConfigValue;

// Widens a 32-bit result into a 64-bit guest register: -1 becomes 0xFFFFFFFFFFFFFFFF and 5 stays
// 5.
gpr sign_extend_32(int32_t value) { return static_cast<gpr>(static_cast<int64_t>(value)); }

// A number option read as a 32-bit integer: truncated toward zero, clamped to
// the signed 32-bit range (NaN reads as 0).
int32_t number_to_s32(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // The range is checked in double before the cast, because casting an out-of-range double to
    // int32_t is undefined. For example, 3e9 gives INT32_MAX and -2.7 truncates to -2.
    if (value <= static_cast<double>(INT32_MIN)) {
        return INT32_MIN;
    }
    if (value >= static_cast<double>(INT32_MAX)) {
        return INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

// A std::visit visitor used by recomp_get_config_u32. An enum option gives its index bits read as
// signed, a number goes through number_to_s32, a bool gives 1 or 0, and a string or an empty value
// gives 0. Each ConfigValue alternative needs its own overload or the visit does not compile.
struct AsS32 {
    int32_t operator()(std::monostate) const { return 0; }
    int32_t operator()(uint32_t enum_value) const { return static_cast<int32_t>(enum_value); }
    int32_t operator()(double number) const { return number_to_s32(number); }
    int32_t operator()(const std::string&) const { return 0; }
    int32_t operator()(bool flag) const { return flag ? 1 : 0; }
};

// The same mapping as AsS32, for recomp_get_config_double, except that a number is passed through
// unchanged.
struct AsDouble {
    double operator()(std::monostate) const { return 0.0; }
    double operator()(uint32_t enum_value) const { return static_cast<double>(enum_value); }
    double operator()(double number) const { return number; }
    double operator()(const std::string&) const { return 0.0; }
    double operator()(bool flag) const { return flag ? 1.0 : 0.0; }
};

// The option id is the string at the guest address in r4, the first argument register; a bad
// address reads as an empty id.
ConfigValue option_value(uint8_t* rdram, recomp_context* ctx, uint64_t mod_index) {
    std::string option_id = recomp::mods::read_guest_string(rdram, ctx->r4);
    return recomp::mods::get_mod_config_value(mod_index, option_id);
}

// When absolute fails it yields an empty path, so the result is an empty string. The u8string
// bytes are copied unchanged, so the std::string holds UTF-8.
std::string absolute_utf8(const std::filesystem::path& path) {
    std::error_code ignored;
    std::u8string text = std::filesystem::absolute(path, ignored).u8string();
    return std::string(text.begin(), text.end());
}

// Writes through a pointer that the mod passed in. An address outside usable guest memory is
// reported and skipped, so the mod's variable keeps whatever it held before.
void write_guest_word(uint8_t* rdram, gpr address, int32_t value) {
    if (!recomp::mods::guest_word_valid(address)) {
        std::fprintf(stderr, "Mod passed a word address 0x%08X outside guest memory\n",
                     static_cast<uint32_t>(address));
        return;
    }
    MEM_W(0, address) = value;
}

} // namespace

namespace recomp::mods {

// The ext registrations pass the calling mod's index as a third argument, which the per-mod
// functions below need; the free function and the two global path getters take no index.
void register_config_exports() {
    using recomp::overlays::register_base_export;
    using recomp::overlays::register_ext_base_export;
    register_ext_base_export("recomp_get_config_u32", recomp_get_config_u32);
    register_ext_base_export("recomp_get_config_double", recomp_get_config_double);
    register_ext_base_export("recomp_get_config_string", recomp_get_config_string);
    register_base_export("recomp_free_config_string", recomp_free_config_string);
    register_ext_base_export("recomp_get_mod_version", recomp_get_mod_version);
    register_ext_base_export("recomp_change_save_file", recomp_change_save_file);
    register_base_export("recomp_get_save_file_path", recomp_get_save_file_path);
    register_base_export("recomp_get_mod_folder_path", recomp_get_mod_folder_path);
    register_ext_base_export("recomp_get_mod_file_path", recomp_get_mod_file_path);
    register_ext_base_export("recomp_is_dependency_met", recomp_is_dependency_met);
}

void register_mod_exports() {
    register_config_exports();
    register_hook_exports();
}

} // namespace recomp::mods

extern "C" {

void recomp_get_config_u32(uint8_t* rdram, recomp_context* ctx, uint64_t mod_index) {
    ctx->r2 = sign_extend_32(std::visit(AsS32{}, option_value(rdram, ctx, mod_index)));
}

void recomp_get_config_double(uint8_t* rdram, recomp_context* ctx, uint64_t mod_index) {
    ctx->f0.d = std::visit(AsDouble{}, option_value(rdram, ctx, mod_index));
}

// An option that is not a string, or a heap with no room, returns 0 (a null guest pointer). A
// non-null result is a guest-heap block that the mod releases with recomp_free_config_string.
void recomp_get_config_string(uint8_t* rdram, recomp_context* ctx, uint64_t mod_index) {
    ConfigValue value = option_value(rdram, ctx, mod_index);
    const std::string* text = std::get_if<std::string>(&value);
    ctx->r2 = text ? recomp::mods::copy_to_guest_heap(rdram, *text) : 0;
}

// Passes the registers straight to recomp_free, so the pointer argument the mod gave reaches it
// unchanged.
void recomp_free_config_string(uint8_t* rdram, recomp_context* ctx) { recomp_free(rdram, ctx); }

// r4, r5 and r6 hold three out pointers for major, minor and patch. Each is checked on its own, so
// one bad pointer skips only its own field.
void recomp_get_mod_version(uint8_t* rdram, recomp_context* ctx, uint64_t mod_index) {
    recomp::Version version = recomp::mods::get_mod_version(mod_index);
    write_guest_word(rdram, ctx->r4, version.major);
    write_guest_word(rdram, ctx->r5, version.minor);
    write_guest_word(rdram, ctx->r6, version.patch);
}

// The save name is the string at r4. The runtime pairs it with the calling mod's id, not with any
// id the mod supplies.
void recomp_change_save_file(uint8_t* rdram, recomp_context* ctx, uint64_t mod_index) {
    std::string name = recomp::mods::read_guest_string(rdram, ctx->r4);
    zaziridured::change_save_file(recomp::mods::get_mod_id(mod_index), name);
}

// Like the other path getters, this returns a guest-heap copy of an absolute UTF-8 path in r2, or
// 0 when the heap is full.
void recomp_get_save_file_path(uint8_t* rdram, recomp_context* ctx) {
    ctx->r2 = recomp::mods::copy_to_guest_heap(rdram, absolute_utf8(zaziridured::get_save_file_path()));
}

void recomp_get_mod_folder_path(uint8_t* rdram, recomp_context* ctx) {
    ctx->r2 = recomp::mods::copy_to_guest_heap(rdram, absolute_utf8(recomp::mods::get_mods_directory()));
}

void recomp_get_mod_file_path(uint8_t* rdram, recomp_context* ctx, uint64_t mod_index) {
    ctx->r2 = recomp::mods::copy_to_guest_heap(rdram, absolute_utf8(recomp::mods::get_mod_path(mod_index)));
}

// The int32_t answer from is_dependency_met is sign-extended into r2.
void recomp_is_dependency_met(uint8_t* rdram, recomp_context* ctx, uint64_t mod_index) {
    std::string dependency_id = recomp::mods::read_guest_string(rdram, ctx->r4);
    ctx->r2 = sign_extend_32(recomp::mods::is_dependency_met(mod_index, dependency_id));
}

} // extern "C"
