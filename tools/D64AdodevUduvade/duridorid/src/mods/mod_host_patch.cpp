/*
 * Redirects a host function by overwriting its first bytes with an absolute jump to a replacement,
 * and undoes this by writing saved bytes back. save_func_bytes must run before patch_func, because
 * the saved copy is the only record of the function's original start. Both writes go through
 * write_host_code, and each reports failure on stderr and returns false.
 */
#include "recomp/mod_host_patch.hpp"

#include <cstdio>
#include <cstring>

#include "mod_host_patch_platform.hpp"

namespace recomp::mods {

namespace {

constexpr uint8_t rex_w = 0x48;
constexpr uint8_t mov_rax_imm64 = 0xB8;
constexpr uint8_t indirect_jump = 0xFF;
constexpr uint8_t modrm_jmp_rax = 0xE0;

void* code_address(recomp_func_t* function) { return reinterpret_cast<void*>(function); }

} // namespace

PatchData save_func_bytes(recomp_func_t* target) {
    PatchData data;
    std::memcpy(data.data(), code_address(target), data.size());
    return data;
}

// Builds mov rax, imm64 with the address stored little-endian in bytes 2 to 9, then jmp rax; any
// bytes after byte 11 stay zero.
std::array<uint8_t, absolute_jump_bytes> absolute_jump_to(recomp_func_t* replacement) {
    std::array<uint8_t, absolute_jump_bytes> jump{};
    uint64_t address = reinterpret_cast<uintptr_t>(replacement);
    jump[0] = rex_w;
    jump[1] = mov_rax_imm64;
    for (int i = 0; i < 8; i++) {
        jump[2 + i] = static_cast<uint8_t>(address >> (8 * i));
    }
    jump[10] = indirect_jump;
    jump[11] = modrm_jmp_rax;
    return jump;
}

bool patch_func(recomp_func_t* target, const FunctionHandle& replacement) {
    auto jump = absolute_jump_to(host_function(replacement));
    if (!write_host_code(code_address(target), jump.data(), jump.size())) {
        std::fprintf(stderr, "Failed to redirect the host function at %p\n", code_address(target));
        return false;
    }
    return true;
}

bool unpatch_func(recomp_func_t* target, const PatchData& patch_data) {
    if (!write_host_code(code_address(target), patch_data.data(), patch_data.size())) {
        std::fprintf(stderr, "Failed to restore the host function at %p\n", code_address(target));
        return false;
    }
    return true;
}

} // namespace recomp::mods
