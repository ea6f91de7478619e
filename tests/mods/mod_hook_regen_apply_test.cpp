// Hook regeneration end to end inside one process: game functions whose MIPS
// code sits in a ROM image (and one in the runtime's patch code) are rebuilt
// with the live recompiler, their host functions redirected, the hooks run
// when the host functions are called, and every redirection is undone when
// its code is dropped.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "guest_harness.hpp"
#include "recomp/guest_memory.hpp"
#include "recomp/mod_hook_regen.hpp"
#include "recomp/mod_hooks.hpp"
#include "recomp/mods.hpp"
#include "recomp/overlays.hpp"

using namespace recomp::mods;

// The host functions as the ahead-of-time translation would have made them.
// Each marks its result (v0 = mark * 16 + 1) so a test can tell it from the
// rebuilt code, and is long enough to hold the redirection jump.
#define KRVL_HOST_FUNCTION(name, mark)                                       \
    extern "C" __attribute__((noinline, used)) void name(uint8_t*, recomp_context* ctx) { \
        ctx->r2 = (mark) * 16 + 1;                                           \
        ctx->r3 = (mark) * 16 + 2;                                           \
        ctx->r8 = ctx->r4 ^ ((mark) * 16 + 3);                               \
    }
KRVL_HOST_FUNCTION(native_add_one, 0x111)
KRVL_HOST_FUNCTION(native_double, 0x222)
// Game functions that call another one.
KRVL_HOST_FUNCTION(native_caller, 0x444)
KRVL_HOST_FUNCTION(native_bad_caller, 0x555)
// A game function that the runtime's own patch code replaces.
KRVL_HOST_FUNCTION(native_patched, 0x333)

namespace {

// MIPS words (o32): v0 = a0 + 1; v0 = a0 + a0; v0 = a0 + 10; return.
constexpr uint32_t addiu_v0_a0_1 = 0x24820001;
constexpr uint32_t addu_v0_a0_a0 = 0x00841021;
constexpr uint32_t addiu_v0_a0_10 = 0x2482000A;
constexpr uint32_t jr_ra = 0x03E00008;
constexpr uint32_t nop = 0x00000000;
// A function that calls the one at 0x80000400 and returns its result.
constexpr uint32_t addiu_sp_sp_minus_24 = 0x27BDFFE8;
constexpr uint32_t sw_ra_20_sp = 0xAFBF0014;
constexpr uint32_t jal_80000400 = 0x0C000100;
constexpr uint32_t lw_ra_20_sp = 0x8FBF0014;
constexpr uint32_t addiu_sp_sp_24 = 0x27BD0018;
const std::initializer_list<uint32_t> calling_function = {addiu_sp_sp_minus_24, sw_ra_20_sp, jal_80000400, nop,
                                                          lw_ra_20_sp, addiu_sp_sp_24, jr_ra, nop};
constexpr uint32_t mips_26 = 4;

constexpr uint32_t section_rom = 0x1000, section_ram = 0x80000400u;
constexpr uint32_t other_rom = 0x2000, other_ram = 0x80100000u;
constexpr uint32_t patch_rom = 0x10, patch_ram = 0x81800000u;
constexpr uint32_t function_size = 12;

constexpr uint32_t calling_size = 32;
FuncEntry code_funcs[] = {{native_add_one, 0x0, function_size},
                          {native_double, 0x10, function_size},
                          {native_patched, 0x20, function_size},
                          {native_caller, 0x30, calling_size}};
// The jal of the calling function names the section's first function.
RelocEntry code_relocs[] = {{0x38, 0x0, 0, mips_26}};
// Another section whose call names an offset where no function starts.
FuncEntry other_funcs[] = {{native_bad_caller, 0x0, calling_size}};
RelocEntry other_relocs[] = {{0x8, 0x4, 0, mips_26}};
SectionTableEntry code_sections[] = {
    {section_rom, section_ram, 0x50, code_funcs, 4, code_relocs, 1, 0},
    {other_rom, other_ram, 0x20, other_funcs, 1, other_relocs, 1, 1},
};
FuncEntry patch_funcs[] = {{native_patched, 0x0, function_size}};
SectionTableEntry patch_sections[] = {{patch_rom, patch_ram, 0x10, patch_funcs, 1, nullptr, 0, 0}};

void put_words(std::vector<uint8_t>& image, size_t at, std::initializer_list<uint32_t> words) {
    for (uint32_t word : words) {
        image[at++] = uint8_t(word >> 24);
        image[at++] = uint8_t(word >> 16);
        image[at++] = uint8_t(word >> 8);
        image[at++] = uint8_t(word);
    }
}

std::vector<uint8_t> rom_image() {
    std::vector<uint8_t> rom(other_rom + 0x20);
    put_words(rom, section_rom, {addiu_v0_a0_1, jr_ra, nop});
    put_words(rom, section_rom + 0x10, {addu_v0_a0_a0, jr_ra, nop});
    put_words(rom, section_rom + 0x20, {nop, jr_ra, nop});
    put_words(rom, section_rom + 0x30, calling_function);
    put_words(rom, other_rom, calling_function);
    return rom;
}

const std::vector<uint8_t>& patch_image() {
    static const std::vector<uint8_t> image = [] {
        std::vector<uint8_t> bytes(patch_rom + 0x10);
        put_words(bytes, patch_rom, {addiu_v0_a0_10, jr_ra, nop});
        return bytes;
    }();
    return image;
}

void register_tables() {
    static bool done = [] {
        recomp::overlays::register_overlays({code_sections, 2, 2}, {nullptr, 0});
        recomp::overlays::register_patches(reinterpret_cast<const char*>(patch_image().data()), patch_image().size(),
                                           patch_sections, 1);
        recomp::overlays::init_overlays();
        return true;
    }();
    (void)done;
}

using FunctionBytes = std::array<uint8_t, patched_func_bytes>;
FunctionBytes bytes_of(recomp_func_t* function) {
    FunctionBytes bytes;
    std::memcpy(bytes.data(), reinterpret_cast<const void*>(function), bytes.size());
    return bytes;
}

bool jumps_away(recomp_func_t* function) {
    FunctionBytes bytes = bytes_of(function);
    return bytes[0] == 0x48 && bytes[1] == 0xB8 && bytes[10] == 0xFF && bytes[11] == 0xE0;
}

// What the hooks saw.
std::vector<uint64_t> entry_arguments;
std::vector<uint64_t> return_values;
void on_entry(uint8_t*, recomp_context* ctx) {
    entry_arguments.push_back(ctx->r4);
    ctx->r4 = 0xDEAD; // must not reach the hooked function
}
void on_return(uint8_t* rdram, recomp_context* ctx) {
    recomphook_get_return_s32(rdram, ctx);
    return_values.push_back(ctx->r2);
}

// Guest memory for the stack of the calling functions.
uint8_t* guest_memory() {
    static uint8_t* rdram = recomp::reserve_guest_memory();
    return rdram;
}

uint64_t call(recomp_func_t* function, uint64_t a0) {
    recomp_context ctx{};
    ctx.r4 = a0;
    ctx.r29 = 0xFFFFFFFF80200000ull;
    function(guest_memory(), &ctx);
    return ctx.r2;
}

class HookRegeneration : public testing::Test {
protected:
    void SetUp() override {
        register_tables();
        originals = {bytes_of(native_add_one), bytes_of(native_double), bytes_of(native_patched),
                     bytes_of(native_caller), bytes_of(native_bad_caller)};
        setup_hooks(4);
        set_hook_type(1, true);
        register_hook(0, 0, on_entry);
        register_hook(1, 0, on_return);
        register_hook(2, 0, on_entry);
        register_hook(3, 0, on_entry);
        entry_arguments.clear();
        return_values.clear();
    }
    void TearDown() override {
        context.discard_regenerated_code();
        EXPECT_EQ(bytes_of(native_add_one), originals[0]);
        EXPECT_EQ(bytes_of(native_double), originals[1]);
        EXPECT_EQ(bytes_of(native_patched), originals[2]);
        EXPECT_EQ(bytes_of(native_caller), originals[3]);
        EXPECT_EQ(bytes_of(native_bad_caller), originals[4]);
        reset_hooks();
    }
    std::vector<ModLoadErrorDetails> regenerate(HookList hooks, const std::vector<uint8_t>& rom) {
        sort_in_regeneration_order(hooks);
        return context.regenerate_with_hooks(hooks, recomp::overlays::get_vrom_to_section_map(),
                                             recomp::overlays::get_base_patched_funcs(), rom);
    }

    ModContext context;
    std::array<FunctionBytes, 5> originals;
};

TEST_F(HookRegeneration, RebuiltFunctionsRunTheirHooks) {
    EXPECT_EQ(call(native_add_one, 41), 0x1111u) << "the host function before regeneration";
    auto errors = regenerate({{{section_rom, section_ram + 0x20, false}, 2},
                              {{section_rom, section_ram, true}, 1},
                              {{section_rom, section_ram, false}, 0}},
                             rom_image());
    ASSERT_TRUE(errors.empty()) << errors[0].error_param;
    ASSERT_TRUE(context.has_regenerated_code());

    // Bytes 0 to 11 hold the jump; 12 to 15 are untouched.
    EXPECT_TRUE(jumps_away(native_add_one));
    EXPECT_EQ(0, std::memcmp(bytes_of(native_add_one).data() + 12, originals[0].data() + 12, 4));
    EXPECT_FALSE(jumps_away(native_double)) << "not hooked";

    EXPECT_EQ(call(native_add_one, 41), 42u);
    EXPECT_EQ(entry_arguments, (std::vector<uint64_t>{41}));
    EXPECT_EQ(return_values, (std::vector<uint64_t>{42}));

    // The hook on the patch-replaced function moved to the patch function,
    // rebuilt from the patch code (v0 = a0 + 10).
    EXPECT_TRUE(jumps_away(native_patched));
    entry_arguments.clear();
    EXPECT_EQ(call(native_patched, 5), 15u);
    EXPECT_EQ(entry_arguments, (std::vector<uint64_t>{5}));
}

TEST_F(HookRegeneration, ReplacedCodeNeverLeavesAJumpIntoFreedCode) {
    ASSERT_TRUE(regenerate({{{section_rom, section_ram, false}, 0}}, rom_image()).empty());
    ASSERT_TRUE(jumps_away(native_add_one));

    // The next regeneration hooks another function only: the first one gets
    // its own bytes back before its rebuilt code is freed.
    ASSERT_TRUE(regenerate({{{section_rom, section_ram + 0x10, false}, 3}}, rom_image()).empty());
    EXPECT_EQ(bytes_of(native_add_one), originals[0]);
    EXPECT_EQ(call(native_add_one, 41), 0x1111u);
    EXPECT_EQ(call(native_double, 21), 42u);
    EXPECT_EQ(entry_arguments, (std::vector<uint64_t>{21}));

    // A failing regeneration (the image lacks the function) drops the code
    // and restores what it redirected.
    std::vector<uint8_t> short_rom = rom_image();
    short_rom.resize(section_rom + 0x10 + function_size - 1);
    auto errors = regenerate({{{section_rom, section_ram + 0x10, false}, 3}}, short_rom);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].mod_id, "");
    EXPECT_EQ(errors[0].error, ModLoadError::FailedToLoadCode);
    EXPECT_EQ(errors[0].error_param, "Code mod loading internal error");
    EXPECT_FALSE(context.has_regenerated_code());
    EXPECT_EQ(bytes_of(native_double), originals[1]);
}

TEST_F(HookRegeneration, AFunctionRebuiltTwiceGetsItsOwnBytesBack) {
    ASSERT_TRUE(regenerate({{{section_rom, section_ram, false}, 0}}, rom_image()).empty());
    ASSERT_TRUE(regenerate({{{section_rom, section_ram, false}, 0}, {{section_rom, section_ram + 0x10, false}, 3}},
                           rom_image())
                    .empty());
    EXPECT_EQ(call(native_add_one, 1), 2u);
    EXPECT_EQ(call(native_double, 2), 4u);
    // TearDown drops the code: both functions must hold their first bytes,
    // not a jump into the code of the first regeneration.
}

TEST_F(HookRegeneration, CallsInRebuiltCodeReachTheGameFunctionTheyName) {
    // Only the caller rebuilt: its call reaches the host function of the
    // function its relocation names, here the unchanged native one.
    auto first = regenerate({{{section_rom, section_ram + 0x30, false}, 3}}, rom_image());
    ASSERT_TRUE(first.empty()) << first[0].error_param;
    EXPECT_EQ(call(native_caller, 41), 0x1111u);
    EXPECT_EQ(entry_arguments, (std::vector<uint64_t>{41}));

    // Both rebuilt: the call goes through the callee's redirection and runs
    // the callee's hooks too.
    entry_arguments.clear();
    ASSERT_TRUE(regenerate({{{section_rom, section_ram, false}, 0}, {{section_rom, section_ram + 0x30, false}, 3}},
                           rom_image())
                    .empty());
    EXPECT_EQ(call(native_caller, 41), 42u);
    EXPECT_EQ(entry_arguments, (std::vector<uint64_t>{41, 41}));
}

TEST_F(HookRegeneration, ACallToNoKnownFunctionFailsWithoutRedirecting) {
    auto errors = regenerate({{{other_rom, other_ram, false}, 3}}, rom_image());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].error_param, "Code mod loading internal error");
    EXPECT_EQ(bytes_of(native_bad_caller), originals[4]);
    EXPECT_FALSE(context.has_regenerated_code());
}

TEST_F(HookRegeneration, ListFailuresComeBackUnchangedAndKeepTheCode) {
    ASSERT_TRUE(regenerate({{{section_rom, section_ram, false}, 0}}, rom_image()).empty());
    auto errors = regenerate({{{0x5000, section_ram, false}, 0}}, rom_image());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].error_param, error_to_string(CodeModLoadError::InvalidHook) + ":section: 0x5000 func: 0x80000400");
    EXPECT_TRUE(jumps_away(native_add_one)) << "the code of the last good regeneration stays";
    EXPECT_EQ(call(native_add_one, 1), 2u);
}

// A game thread destroyed while a rebuilt function is on its stack: the
// function's entry hook waits on a message queue, another game thread
// destroys the waiting one, and the unwinding passes through the generated
// frame to the thread's own body (the frames below the hook are left whole:
// the local of the thread's entry is destroyed, and the values it keeps in
// callee-saved registers across the call, which generated code uses too,
// are the ones it had).
krvl_test::PTR g_wait_queue = 0;
krvl_test::PTR g_victim = 0;
constexpr uint64_t kVictimSeed = 0x123456789;
bool g_victim_values_kept = false;
struct SignalWhenDestroyed {
    ~SignalWhenDestroyed() { krvl_test::H().step.signal(); }
};
uint64_t mix(uint64_t k1, uint64_t k2, uint64_t k3, uint64_t k4, uint64_t k5, uint64_t k6) {
    return k1 + 2 * k2 + 3 * k3 + 5 * k4 + 7 * k5 + 11 * k6;
}
uint64_t victim_mix(uint64_t seed) { return mix(seed * 3, seed ^ 0x5555, seed + 0x1234567, seed * seed, ~seed, seed << 7); }
void waiting_hook(uint8_t* rdram, recomp_context*) {
    krvl_test::H().log("the hook waits");
    osRecvMesg(rdram, g_wait_queue, 0, OS_MESG_BLOCK);
    krvl_test::H().log("the hook returns");
}

TEST_F(HookRegeneration, AGameThreadDestroyedInsideRebuiltCodeUnwindsThroughIt) {
    using krvl_test::H;
    setup_hooks(5);
    register_hook(4, 0, waiting_hook);
    auto errors = regenerate({{{section_rom, section_ram, false}, 4}}, rom_image());
    ASSERT_TRUE(errors.empty()) << errors[0].error_param;
    krvl_test::GuestHarness h;
    g_wait_queue = h.new_queue(1);
    krvl_test::PTR first = h.new_thread(1, [](uint8_t* rdram, recomp_context*) {
        osStartThread(rdram, g_victim); // higher priority: runs until its hook waits
        H().log("the other thread destroys it");
        osDestroyThread(rdram, g_victim);
        H().log(H().step.wait(60 * 1000 * 1000) ? "its frames were unwound" : "its frames were not unwound");
        H().finish();
    }, 0, 10);
    g_victim = h.new_thread(2, [](uint8_t* rdram, recomp_context* ctx) {
        SignalWhenDestroyed signal;
        volatile uint64_t seed = kVictimSeed;
        const uint64_t k1 = seed * 3, k2 = seed ^ 0x5555, k3 = seed + 0x1234567, k4 = seed * seed, k5 = ~seed,
                       k6 = seed << 7;
        H().log("a thread calls the rebuilt function");
        recomp_context callee = *ctx;
        callee.r4 = 1;
        // Called through a pointer: the compiler sees that native_add_one
        // itself cannot throw, the redirected one can.
        recomp_func_t* volatile rebuilt = native_add_one;
        try {
            rebuilt(rdram, &callee);
        } catch (...) {
            g_victim_values_kept = mix(k1, k2, k3, k4, k5, k6) == victim_mix(kVictimSeed);
            throw;
        }
        H().log("the rebuilt function returned");
    }, 0, 20);
    h.boot(first);
    ASSERT_TRUE(h.wait_done());
    EXPECT_EQ(h.trace(), (std::vector<std::string>{"a thread calls the rebuilt function", "the hook waits",
                                                   "the other thread destroys it", "its frames were unwound"}));
    EXPECT_TRUE(g_victim_values_kept);
}

} // namespace
