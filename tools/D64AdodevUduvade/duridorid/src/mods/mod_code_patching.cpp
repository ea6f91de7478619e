// Redirecting a host function to another by rewriting its first bytes.
#include <cstring>

#include "dynamic_library_platform.hpp"
#include "recomp/mod_code.hpp"

namespace recomp::mods {

namespace {

// mov rax, imm64; jmp rax
constexpr uint8_t mov_rax_imm64[] = {0x48, 0xB8};
constexpr uint8_t jmp_rax[] = {0xFF, 0xE0};
constexpr size_t jump_size = sizeof(mov_rax_imm64) + sizeof(uint64_t) + sizeof(jmp_rax);
static_assert(jump_size == 12);

// Copies `bytes` over the start of `target` with write access granted for
// the copy only.
bool rewrite_code(void* target, const uint8_t* bytes, size_t size) {
    uint64_t old_protection = 0;
    if (!unprotect(target, old_protection)) {
        return false;
    }
    std::memcpy(target, bytes, size);
    platform::flush_instruction_cache(target, size);
    return protect(target, old_protection);
}

} // namespace

bool unprotect(void* address, uint64_t& old_protection) {
    return platform::make_code_writable(address, patched_bytes_size, old_protection);
}

bool protect(void* address, uint64_t protection) {
    return platform::restore_code_protection(address, patched_bytes_size, protection);
}

bool patch_func(GuestFunction* target, const FunctionHandle& replacement) {
    uint8_t jump[jump_size];
    const uint64_t address = reinterpret_cast<uint64_t>(host_function(replacement));
    std::memcpy(jump, mov_rax_imm64, sizeof(mov_rax_imm64));
    for (size_t i = 0; i < sizeof(address); i++) {
        jump[sizeof(mov_rax_imm64) + i] = static_cast<uint8_t>(address >> (8 * i));
    }
    std::memcpy(jump + sizeof(mov_rax_imm64) + sizeof(address), jmp_rax, sizeof(jmp_rax));
    return rewrite_code(reinterpret_cast<void*>(target), jump, jump_size);
}

bool unpatch_func(void* target, const PatchData& data) {
    return rewrite_code(target, data.replaced_bytes.data(), data.replaced_bytes.size());
}

} // namespace recomp::mods
