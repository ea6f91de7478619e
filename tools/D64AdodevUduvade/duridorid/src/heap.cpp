// The guest heap of the runtime and its exports for mod code.
#include "recomp/heap.hpp"

#include <cstdio>

#include "recomp/guest_heap.h"
#include "recomp/overlays.hpp"
#include "zaziridured/error_handling.hpp"

namespace {

constexpr const char* heap_file = "tools/D64AdodevUduvade/duridorid/src/heap.cpp";
constexpr uint64_t rdram_base_address = 0x80000000ull;

uint32_t heap_offset = 0;
uint32_t arena_size = 0;              // 0 until init_heap
const void* arena_instance = nullptr; // host address of the arena, for damage reports

// The arena sits just above mod code in guest memory, where a mod that writes
// past its block overwrites the allocator's bookkeeping. The damage is named
// by its game address.
void report_heap_damage(const guest_heap_damage* damage) {
    if (damage->instance != arena_instance) {
        return; // an arena of someone else's: the allocator's default report follows
    }
    char text[256];
    std::snprintf(text, sizeof(text),
                  "The recomp heap is damaged at game address 0x%08X (%s). A mod may have written past the end of a "
                  "block it allocated; the game cannot go on.",
                  static_cast<uint32_t>(rdram_base_address + heap_offset + damage->offset), damage->field);
    zaziridured::error_handling::message_box(text);
    zaziridured::error_handling::quick_exit(heap_file, __LINE__, damage->operation, 1);
}

// The arena's instance, once its capacity is checked against the size the
// arena was set up with: the capacity lies in guest memory too, and every
// bound the allocator checks follows from it.
void* checked_instance(uint8_t* rdram) {
    void* instance = rdram + heap_offset;
    guest_heap_verify_capacity(instance, arena_size);
    return instance;
}

// The host offset of a guest address, as the generated code forms it.
uint64_t host_offset_of(int32_t game_address) {
    return static_cast<uint64_t>(static_cast<int64_t>(game_address)) + rdram_base_address;
}

// True when `host_offset` (from the RDRAM base) is a live block of the heap.
bool owns_block(uint8_t* rdram, uint64_t host_offset) {
    if (arena_size == 0 || host_offset < heap_offset || host_offset - heap_offset >= arena_size) {
        return false;
    }
    return guest_heap_is_allocated_block(checked_instance(rdram), host_offset - heap_offset);
}

void refuse_free(uint64_t host_offset) {
    std::fprintf(stderr,
                 "[ERROR] recomp_free: game address 0x%08X is not a block of the guest heap; it was not freed\n",
                 static_cast<uint32_t>(host_offset + rdram_base_address));
}

} // namespace

namespace recomp {

void init_heap(uint8_t* rdram, uint32_t start) {
    uint32_t rounded = (start + 15u) & ~15u;
    heap_offset = rounded - static_cast<uint32_t>(rdram_base_address);
    // A start at or past the end leaves no arena at all (rather than one whose
    // size wrapped around).
    const uint32_t size = heap_offset < heap_end_offset ? heap_end_offset - heap_offset : 0;
    std::printf("Initializing recomp heap at offset 0x%08X with size 0x%08X\n", heap_offset, size);
    // An arena the allocator refuses (too small for its bookkeeping) stays
    // empty: recomp_alloc then gives 0 and recomp_free refuses every address.
    arena_size = size >= GUEST_HEAP_MIN_ARENA && guest_heap_init(rdram + heap_offset, size) != nullptr ? size : 0;
    arena_instance = arena_size == 0 ? nullptr : rdram + heap_offset;
    guest_heap_set_damage_handler(report_heap_damage);
    if (arena_size == 0) {
        std::fprintf(stderr, "[ERROR] No room for the recomp heap at offset 0x%08X: recomp_alloc gives 0\n",
                     heap_offset);
    }
}

void* heap_instance(uint8_t* rdram) { return arena_size == 0 ? nullptr : rdram + heap_offset; }

void* alloc(uint8_t* rdram, uint32_t size) {
    if (arena_size == 0) {
        return nullptr;
    }
    return guest_heap_allocate(checked_instance(rdram), size);
}

void free(uint8_t* rdram, void* block) {
    if (block == nullptr) {
        return;
    }
    uint64_t host_offset = static_cast<uint64_t>(static_cast<uint8_t*>(block) - rdram);
    if (!owns_block(rdram, host_offset)) {
        refuse_free(host_offset);
        return;
    }
    guest_heap_free(rdram + heap_offset, block);
}

void register_heap_exports() {
    overlays::register_base_export("recomp_alloc", recomp_alloc);
    overlays::register_base_export("recomp_free", recomp_free);
}

} // namespace recomp

extern "C" void recomp_alloc(uint8_t* rdram, recomp_context* ctx) {
    void* block = recomp::alloc(rdram, static_cast<uint32_t>(ctx->r4));
    if (block == nullptr) {
        ctx->r2 = 0;
        return;
    }
    uint64_t host_offset = static_cast<uint64_t>(static_cast<uint8_t*>(block) - rdram);
    ctx->r2 = static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(host_offset + rdram_base_address)));
}

extern "C" void recomp_free(uint8_t* rdram, recomp_context* ctx) {
    int32_t address = static_cast<int32_t>(ctx->r4);
    if (address == 0) {
        return;
    }
    uint64_t host_offset = host_offset_of(address);
    if (!owns_block(rdram, host_offset)) {
        refuse_free(host_offset);
        return;
    }
    guest_heap_free(rdram + heap_offset, rdram + host_offset);
}
