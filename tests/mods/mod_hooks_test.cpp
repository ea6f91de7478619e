// Events, hooks and the functions exported to mod code, run against the real
// registry (mods opened from a folder), the real guest heap inside a guest
// memory reservation, and the base-export tables.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mod_fixtures.hpp"
#include "recomp/guest_heap.h"
#include "recomp/guest_memory.hpp"
#include "recomp/heap.hpp"
#include "recomp/mod_export_names.hpp"
#include "recomp/mod_hooks.hpp"
#include "recomp/mods.hpp"
#include "recomp/overlays.hpp"

using namespace recomp::mods;

namespace {

// --- scaffolding ----------------------------------------------------------------

const std::string alpha_options =
    "\"config_schema\": {\"options\": ["
    "{\"id\": \"flag\", \"name\": \"F\", \"type\": \"Bool\", \"default\": true},"
    "{\"id\": \"choice\", \"name\": \"C\", \"type\": \"Enum\", \"options\": [\"zero\", \"one\", \"two\"], "
    "\"default\": \"two\"},"
    "{\"id\": \"up\", \"name\": \"U\", \"type\": \"Number\", \"min\": -1e12, \"max\": 1e12, \"default\": 3.7},"
    "{\"id\": \"down\", \"name\": \"D\", \"type\": \"Number\", \"min\": -1e12, \"max\": 1e12, \"default\": -3.7},"
    "{\"id\": \"huge\", \"name\": \"H\", \"type\": \"Number\", \"min\": -1e12, \"max\": 1e12, \"default\": 1e11},"
    "{\"id\": \"name15\", \"name\": \"N\", \"type\": \"String\", \"default\": \"abcdefghijklmno\"},"
    "{\"id\": \"name16\", \"name\": \"M\", \"type\": \"String\", \"default\": \"abcdefghijklmnop\"}"
    "]}, \"dependencies\": [\"beta:1.0.0\", \"gamma:2.0.0\", \"delta:1.0.0\"]";

// Opens alpha, beta and gamma once for the whole process and loads beta and
// gamma (gamma at 1.0.0, older than alpha asks for).
struct Registry {
    // Folder the three mod folders are written into; it is a member, so it lives exactly as long
    // as the Registry, which registry() keeps for the whole process.
    mod_fixtures::TempDir dir;
    // Registry indices of the three mods, read back from get_mod_id after the scan so no test
    // depends on the order the scan assigns them.
    uint64_t alpha = 0, beta = 0, gamma = 0;

    Registry() {
        // Only alpha gets the option schema and dependency list from alpha_options; beta and gamma
        // are written with the fixture's default manifest.
        mod_fixtures::write_bytes(dir.path() / "alpha" / "mod.json",
                                  mod_fixtures::manifest_json("alpha", "krvl", alpha_options));
        mod_fixtures::write_bytes(dir.path() / "beta" / "mod.json", mod_fixtures::manifest_json("beta"));
        mod_fixtures::write_bytes(dir.path() / "gamma" / "mod.json", mod_fixtures::manifest_json("gamma"));
        {
            // The mod context is only touched with mod_context_mutex held; the inner scope
            // releases the lock again before scan_mod_folder is called.
            std::lock_guard lock{recomp::mod_context_mutex};
            recomp::get_mod_context().register_game("krvl");
        }
        // An empty error list means every manifest in the folder opened; EXPECT keeps the
        // constructor running so a failure still reports the later mismatches.
        EXPECT_TRUE(scan_mod_folder(dir.path()).empty());
        // Maps each of the three indices back to its id; any id that is neither alpha nor beta
        // lands in gamma.
        for (uint64_t i = 0; i < 3; i++) {
            std::string id = get_mod_id(i);
            (id == "alpha" ? alpha : id == "beta" ? beta : gamma) = i;
        }
        // Only beta and gamma are marked loaded, so alpha's declared dependency on delta is seen
        // as declared but not loaded in the dependency tests below.
        std::lock_guard lock{recomp::mod_context_mutex};
        recomp::get_mod_context().set_loaded_mod("beta", beta);
        recomp::get_mod_context().set_loaded_mod("gamma", gamma);
    }
};

// A function-local static, built on the first call and then shared by every test that calls it, so
// tests that never call it never write the mod folder.
Registry& registry() {
    static Registry instance;
    return instance;
}

// Guest memory with the heap from 0x81000000, as the runtime sets it up.
struct GuestMemory {
    // A default member initializer runs before the constructor body, so the reservation exists by
    // the time init_heap is handed its base pointer; the destructor releases that same pointer.
    uint8_t* rdram = recomp::reserve_guest_memory();
    GuestMemory() { recomp::init_heap(rdram, 0x81000000u); }
    ~GuestMemory() { recomp::release_guest_memory(rdram); }

    // Default address for put_string; its upper 32 bits are all ones, the sign-extended form a
    // 32-bit game address has in a 64-bit register.
    static constexpr gpr text_address = 0xFFFFFFFF80100000ull;
    // Writes the text and one terminating 0 byte; each offset is XORed with 3 to match the byte
    // order used inside each 32-bit word, so guest byte 0 of a word is host byte 3.
    gpr put_string(const std::string& text, gpr address = text_address) {
        // The bound is inclusive, so an empty string still writes its single 0 byte.
        for (size_t i = 0; i <= text.size(); i++) {
            rdram[(RDRAM_OFFSET(address) + i) ^ 3] = i < text.size() ? uint8_t(text[i]) : 0;
        }
        return address;
    }
    // Reads with the same XOR-3 byte order and stops only at a 0 byte, so the address must point
    // at a terminated string.
    std::string get_string(gpr address) {
        std::string text;
        for (uint64_t at = RDRAM_OFFSET(address); rdram[at ^ 3] != 0; at++) {
            text.push_back(char(rdram[at ^ 3]));
        }
        return text;
    }
    // The largest single request the guest heap has seen; since it only ever grows, a test can
    // read it after one allocation to learn that allocation's size.
    uint32_t peak_request() { return guest_heap_get_diagnostics(recomp::heap_instance(rdram)).peak_request_size; }
};

// Callbacks that record their calls and clobber registers.
std::vector<int> calls;
// Copy of the context the most recent record callback received, taken before it clobbers
// registers.
recomp_context seen;

// Id tells the callbacks apart in calls; the overwrites of r2, r4, r29 and f0 make it visible
// whether the dispatcher gives the next callback and the caller back the original registers.
template <int Id>
void record(uint8_t*, recomp_context* ctx) {
    calls.push_back(Id);
    seen = *ctx;
    ctx->r2 = 0xBAD0 + Id;
    ctx->r4 = 0xBAD0 + Id;
    ctx->r29 = 0;
    ctx->f0.u64 = 0;
}

// Each register checked by record holds a non-zero value so a clobber shows up; ctx{} zeroes
// everything else, including padding, which expect_same compares bytewise.
recomp_context sample_context() {
    recomp_context ctx{};
    ctx.r2 = 0x1111;
    ctx.r4 = 0x4444;
    ctx.r29 = 0xFFFFFFFF801FFF00ull;
    ctx.f0.d = 2.5;
    return ctx;
}

// Compares every byte of the struct, so both sides must come from zero-initialised contexts or
// padding could differ.
void expect_same(const recomp_context& a, const recomp_context& b) { EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0); }

// --- events ---------------------------------------------------------------------

TEST(ModEvents, CallbacksStartFromTheTriggersRegistersInModOrder) {
    Registry& mods = registry();
    // Mod indices run gamma 0, alpha 1, beta 2, while the callbacks are registered beta, gamma,
    // alpha; the expected calls {0, 1, 2} therefore show ordering by mod index, not by
    // registration.
    set_mod_index("krvl", "gamma", 0);
    set_mod_index("krvl", "alpha", 1);
    set_mod_index("krvl", "beta", 2);
    // Three event slots, 0 to 2; slot 0 is left without callbacks.
    setup_events(3);
    register_event_callback(1, mods.beta, record<2>);
    register_event_callback(1, mods.gamma, record<0>);
    register_event_callback(1, mods.alpha, record<1>);
    register_event_callback(2, mods.alpha, record<5>);
    finish_event_setup(recomp::get_mod_context());

    recomp_context ctx = sample_context();
    const recomp_context before = ctx;
    calls.clear();
    // A null rdram is enough here because record never touches guest memory.
    recomp_trigger_event(nullptr, &ctx, 0);
    EXPECT_TRUE(calls.empty()) << "an event without callbacks";
    expect_same(ctx, before);

    recomp_trigger_event(nullptr, &ctx, 1);
    EXPECT_EQ(calls, (std::vector<int>{0, 1, 2}));
    expect_same(seen, before); // the last callback saw the trigger's registers
    // Each callback overwrote r2, r4, r29 and f0, yet the trigger's context comes back byte for
    // byte unchanged.
    expect_same(ctx, before);

    // Index at the last event, then resizing drops callbacks of removed events.
    calls.clear();
    recomp_trigger_event(nullptr, &ctx, 2);
    EXPECT_EQ(calls, (std::vector<int>{5}));
    // Shrinking to two slots drops event 2 with its callback, and growing back to three brings
    // back an empty slot, so the second trigger calls nothing.
    setup_events(2);
    setup_events(3);
    calls.clear();
    recomp_trigger_event(nullptr, &ctx, 2);
    EXPECT_TRUE(calls.empty());
    // Clears the table so no callback leaks into later tests in this process.
    reset_events();
    EXPECT_EQ(num_events(), 0u);
}

TEST(ModEventsDeathTest, IndexPastTheTableEndsTheProcess) {
    // The threadsafe style re-runs the test binary from the start in the child rather than forking
    // the current process state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setup_events(2);
    recomp_context ctx{};
    // Index 2 is one past a two-slot table; the child must exit with code 1 and print text
    // matching this message on stderr.
    EXPECT_EXIT(recomp_trigger_event(nullptr, &ctx, 2), testing::ExitedWithCode(1),
                "Encountered an error with loaded mods: event index out of bounds");
    // Runs only in the parent, leaving the table empty for later tests.
    reset_events();
}

// --- hooks ----------------------------------------------------------------------

TEST(ModHooks, EntryHooksRunInModOrderAndReturnHooksInReverse) {
    Registry& mods = registry();
    set_mod_index("krvl", "alpha", 0);
    set_mod_index("krvl", "beta", 1);
    setup_hooks(2);
    // Marks slot 1 as a return hook: its callbacks, registered alpha then beta, run in reverse mod
    // order (12 then 11); slot 0 stays an entry hook and runs alpha before beta although beta
    // registered first.
    set_hook_type(1, true);
    register_hook(0, mods.beta, record<2>);
    register_hook(0, mods.alpha, record<1>);
    register_hook(1, mods.alpha, record<11>);
    register_hook(1, mods.beta, record<12>);
    finish_hook_setup(recomp::get_mod_context());

    recomp_context ctx = sample_context();
    const recomp_context before = ctx;
    calls.clear();
    run_hook(nullptr, &ctx, 0);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    // The last callback, beta's, still saw the original registers, so alpha's clobbering was
    // undone before beta ran.
    expect_same(seen, before);
    expect_same(ctx, before);
    calls.clear();
    run_hook(nullptr, &ctx, 1);
    EXPECT_EQ(calls, (std::vector<int>{12, 11}));
    expect_same(ctx, before);
    reset_hooks();
    // reset_hooks leaves no slots, so later tests set up their own.
    EXPECT_EQ(num_hook_slots(), 0u);
}

// A hook that calls a hooked function: the inner hook's getters read the
// inner context, and the outer ones read theirs again afterwards.
std::vector<uint64_t> nested_results;
// Runs inside outer_hook's nested run of slot 1; the getter must report that run's saved r2, 0x22,
// not the outer 0x11.
void inner_hook(uint8_t* rdram, recomp_context* ctx) {
    recomphook_get_return_u32(rdram, ctx);
    nested_results.push_back(ctx->r2);
}
// Runs slot 1 on a fresh context while itself running as slot 0; its own getter afterwards must
// see 0x11 again, so saved registers are kept per nesting level, not in one shared slot.
void outer_hook(uint8_t* rdram, recomp_context* ctx) {
    recomp_context inner{};
    inner.r2 = 0x22;
    run_hook(rdram, &inner, 1);
    recomphook_get_return_u32(rdram, ctx);
    nested_results.push_back(ctx->r2);
}

TEST(ModHooks, NestedHooksReadTheirOwnSavedRegisters) {
    setup_hooks(2);
    // Slot 0 holds outer_hook and slot 1 inner_hook, so running slot 0 nests a run of slot 1.
    register_hook(0, 0, outer_hook);
    register_hook(1, 0, inner_hook);
    recomp_context ctx{};
    ctx.r2 = 0x11;
    nested_results.clear();
    run_hook(nullptr, &ctx, 0);
    // The inner hook records first, so 0x22 precedes 0x11.
    EXPECT_EQ(nested_results, (std::vector<uint64_t>{0x22, 0x11}));
    // outer_hook's getter wrote into this context's r2, and the hook run still hands the caller
    // back 0x11.
    EXPECT_EQ(ctx.r2, 0x11u);
    reset_hooks();
}

TEST(ModHooksDeathTest, SlotPastTheTableEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A one-slot table has only slot 0, so slot 1 is out of bounds.
    setup_hooks(1);
    recomp_context ctx{};
    EXPECT_EXIT(run_hook(nullptr, &ctx, 1), testing::ExitedWithCode(1),
                "Encountered an error with loaded mods: hook slot out of bounds");
    reset_hooks();
}

// --- hook result getters ----------------------------------------------------------

struct GetterCase {
    const char* name;
    // Getter under test; run_getter calls it on a separate caller context, not on the hooked one.
    recomp_func_t* getter;
    // Values r2 and r3 hold when run_hook is called, that is, what the getters read back.
    uint64_t saved_v0, saved_v1;
    uint64_t v0, v1; // expected; v1 unchanged unless the getter writes it
};

// The caller context after the getter ran, copied out for the checks.
recomp_context getter_result;
// Hook callbacks take no user data, so the case under test is passed through this global, set
// before each run_hook.
const GetterCase* current_getter;
// Marker values: a changed r2 shows the getter wrote its result, and r3 still at 0x7777 shows a
// 32-bit-or-narrower getter left the second register alone.
void run_getter(uint8_t* rdram, recomp_context* ctx) {
    recomp_context caller{};
    caller.r2 = 0x5A5A;
    caller.r3 = 0x7777;
    current_getter->getter(rdram, &caller);
    getter_result = caller;
    (void)ctx;
}

TEST(ModHookGetters, ReturnValuesAreNarrowedAndExtended) {
    // The dirty upper word shows getters use only the low bits. Example: saved 0x1234567800018001
    // through the s16 getter keeps 0x8001 and sign-extends it to -32767, while u16 gives 32769;
    // for u64, a saved r3 low word of 0xFFFFFFFF comes back as all ones.
    const uint64_t dirty = 0x12345678'00000000ull;
    const GetterCase cases[] = {
        {"s32 negative", recomphook_get_return_s32, dirty | 0x80000001u, 0, 0xFFFFFFFF80000001ull, 0x7777},
        {"u32 positive", recomphook_get_return_u32, dirty | 0x7FFFFFFFu, 0, 0x7FFFFFFF, 0x7777},
        {"ptr", recomphook_get_return_ptr, dirty | 0x80123450u, 0, 0xFFFFFFFF80123450ull, 0x7777},
        {"s16 of 0x8001", recomphook_get_return_s16, dirty | 0x18001u, 0, uint64_t(int64_t(-32767)), 0x7777},
        {"s16 of 0x7FFF", recomphook_get_return_s16, dirty | 0x7FFFu, 0, 0x7FFF, 0x7777},
        {"u16 of 0x8001", recomphook_get_return_u16, dirty | 0x18001u, 0, 32769, 0x7777},
        {"s8 of 0x80", recomphook_get_return_s8, dirty | 0x180u, 0, uint64_t(int64_t(-128)), 0x7777},
        {"s8 of 0x7F", recomphook_get_return_s8, dirty | 0x7Fu, 0, 0x7F, 0x7777},
        {"u8 of 0xFF", recomphook_get_return_u8, dirty | 0x1FFu, 0, 0xFF, 0x7777},
        {"s64 halves", recomphook_get_return_s64, dirty | 0x80000000u, dirty | 0x1u, 0xFFFFFFFF80000000ull, 1},
        {"u64 halves", recomphook_get_return_u64, 0x7, dirty | 0xFFFFFFFFu, 7, ~uint64_t{0}},
    };
    // One slot, reused for every case.
    setup_hooks(1);
    register_hook(0, 0, run_getter);
    for (const GetterCase& test : cases) {
        SCOPED_TRACE(test.name);
        current_getter = &test;
        recomp_context hooked{};
        hooked.r2 = test.saved_v0;
        hooked.r3 = test.saved_v1;
        // The hook's context carries the saved values the getter must read.
        run_hook(nullptr, &hooked, 0);
        EXPECT_EQ(getter_result.r2, test.v0);
        EXPECT_EQ(getter_result.r3, test.v1);
    }
    reset_hooks();
}

// f0 holds what the float getter wrote; f1 and f2 hold the two registers the double getter wrote.
recomp_context float_result;
void read_floats(uint8_t* rdram, recomp_context*) {
    recomp_context caller{};
    // All ones, so the expected 0xFFFFFFFF in the upper half proves the float getter left that
    // half untouched.
    caller.f0.u64 = 0xFFFFFFFF'FFFFFFFFull;
    recomphook_get_return_float(rdram, &caller);
    float_result.f0.u64 = caller.f0.u64;
    // Zeroed before the double getter so its output stands apart from the float read.
    caller = recomp_context{};
    recomphook_get_return_double(rdram, &caller);
    // The double getter fills both caller f0 and f1 from the hooked context's f0 and f1.
    float_result.f1 = caller.f0;
    float_result.f2 = caller.f1;
}

TEST(ModHookGetters, FloatAndDoubleResults) {
    setup_hooks(1);
    register_hook(0, 0, read_floats);
    recomp_context hooked{};
    hooked.f0.d = 1.5;
    hooked.f1.u64 = 0x0123456789ABCDEFull;
    run_hook(nullptr, &hooked, 0);
    // The float getter copies the single-precision word only.
    EXPECT_EQ(float_result.f0.u32l, hooked.f0.u32l);
    EXPECT_EQ(float_result.f0.u32h, 0xFFFFFFFFu);
    EXPECT_EQ(float_result.f1.d, 1.5);
    EXPECT_EQ(float_result.f2.u64, 0x0123456789ABCDEFull);
    reset_hooks();
}

TEST(ModHookGetters, OutsideAnyHookReadZeros) {
    // A new thread has never run a hook, so the getters have no saved registers and must write
    // zeros over r2, r3 and f0.
    std::thread fresh([] {
        recomp_context ctx{};
        ctx.r2 = 0x1234;
        ctx.r3 = 0x5678;
        ctx.f0.d = 3.0;
        recomphook_get_return_s64(nullptr, &ctx);
        recomphook_get_return_double(nullptr, &ctx);
        EXPECT_EQ(ctx.r2, 0u);
        EXPECT_EQ(ctx.r3, 0u);
        EXPECT_EQ(ctx.f0.u64, 0u);
    });
    fresh.join();
}

// --- exports ----------------------------------------------------------------------

TEST(ModExports, RegisteredUnderTheirNames) {
    // Fills the export tables before any lookup.
    register_mod_exports();
    using recomp::overlays::get_base_export;
    using recomp::overlays::get_ext_base_export;
    EXPECT_EQ(get_base_export("recomphook_get_return_s32"), recomphook_get_return_s32);
    EXPECT_EQ(get_base_export("recomphook_get_return_double"), recomphook_get_return_double);
    EXPECT_EQ(get_base_export("recomp_free_config_string"), recomp_free_config_string);
    EXPECT_EQ(get_base_export("recomp_get_save_file_path"), recomp_get_save_file_path);
    EXPECT_EQ(get_base_export("recomp_get_mod_folder_path"), recomp_get_mod_folder_path);
    EXPECT_EQ(get_ext_base_export("recomp_get_config_u32"), recomp_get_config_u32);
    EXPECT_EQ(get_ext_base_export("recomp_get_config_double"), recomp_get_config_double);
    EXPECT_EQ(get_ext_base_export("recomp_get_config_string"), recomp_get_config_string);
    EXPECT_EQ(get_ext_base_export("recomp_get_mod_version"), recomp_get_mod_version);
    EXPECT_EQ(get_ext_base_export("recomp_change_save_file"), recomp_change_save_file);
    EXPECT_EQ(get_ext_base_export("recomp_get_mod_file_path"), recomp_get_mod_file_path);
    EXPECT_EQ(get_ext_base_export("recomp_is_dependency_met"), recomp_is_dependency_met);
    // Plain and ext exports are looked up in separate tables; the ext ones are the exports called
    // below with a third mod-index argument.
    EXPECT_EQ(get_base_export("recomp_get_config_u32"), nullptr) << "an ext export is not a plain one";

    // The list the mod tool names to authors is exactly what the runtime
    // registers, the guest heap's two included.
    recomp::register_heap_exports();
    // Each published name must be in one of the two tables.
    for (std::string_view name : recomp::mods::runtime_export_names) {
        const std::string text{name};
        EXPECT_TRUE(get_base_export(text) != nullptr || get_ext_base_export(text) != nullptr) << text;
    }
}

TEST(ModExports, OptionValuesByKind) {
    Registry& mods = registry();
    GuestMemory guest;
    struct Case {
        const char* option;
        uint64_t u32_result;
        double double_result;
    };
    // Worked values: 3.7 truncates to 3; -3.7 to -3, sign-extended in r2; 1e11 clamps to
    // 0x7FFFFFFF; the Bool true reads 1; the Enum default "two" is choice index 2; string and
    // unknown options read 0.
    const Case cases[] = {
        {"flag", 1, 1.0},
        {"choice", 2, 2.0},
        {"up", 3, 3.7},
        {"down", uint64_t(int64_t(-3)), -3.7},
        {"huge", 0x7FFFFFFF, 1e11},
        {"name15", 0, 0.0},
        {"unknown", 0, 0.0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.option);
        recomp_context ctx{};
        // The option id goes into guest memory, and r4, the first argument register, points at it.
        ctx.r4 = guest.put_string(test.option);
        // 0xDEAD here and all ones in f0 below, so a result of 0 is seen to be written and not
        // merely left over.
        ctx.r2 = 0xDEAD;
        recomp_get_config_u32(guest.rdram, &ctx, mods.alpha);
        EXPECT_EQ(ctx.r2, test.u32_result);
        ctx.f0.u64 = ~uint64_t{0};
        recomp_get_config_double(guest.rdram, &ctx, mods.alpha);
        EXPECT_EQ(ctx.f0.d, test.double_result);
    }
}

TEST(ModExports, StringOptionsAreGuestHeapCopies) {
    Registry& mods = registry();
    GuestMemory guest;
    recomp_context ctx{};
    ctx.r4 = guest.put_string("name15");
    // The result is a pointer in r2 to a copy of the default value in the guest heap.
    recomp_get_config_string(guest.rdram, &ctx, mods.alpha);
    ASSERT_NE(ctx.r2, 0u);
    EXPECT_EQ(ctx.r2 >> 32, 0xFFFFFFFFu) << "a sign-extended game address";
    EXPECT_EQ(guest.get_string(ctx.r2), "abcdefghijklmno");
    EXPECT_EQ(guest.peak_request(), 16u) << "15 characters and the NUL fit in 16 bytes";
    gpr first = ctx.r2;

    ctx.r4 = guest.put_string("name16");
    recomp_get_config_string(guest.rdram, &ctx, mods.alpha);
    EXPECT_EQ(guest.get_string(ctx.r2), "abcdefghijklmnop");
    // Because peak_request is a running maximum, it rises from 16 to 32 only through this larger
    // request.
    EXPECT_EQ(guest.peak_request(), 32u) << "16 characters need the next 16 bytes for the NUL";

    // Allocated bytes before the free; releasing the first copy, passed back in r4, must lower the
    // count.
    uint32_t before = guest_heap_get_diagnostics(recomp::heap_instance(guest.rdram)).allocated;
    ctx.r4 = first;
    recomp_free_config_string(guest.rdram, &ctx);
    EXPECT_LT(guest_heap_get_diagnostics(recomp::heap_instance(guest.rdram)).allocated, before);

    // Non-string options and unknown ids return a null pointer, overwriting the 0xDEAD marker.
    for (const char* other : {"flag", "up", "unknown"}) {
        ctx.r4 = guest.put_string(other);
        ctx.r2 = 0xDEAD;
        recomp_get_config_string(guest.rdram, &ctx, mods.alpha);
        EXPECT_EQ(ctx.r2, 0u) << other;
    }
}

TEST(ModExports, VersionPathsAndDependencies) {
    Registry& mods = registry();
    GuestMemory guest;
    recomp_context ctx{};
    // The version's three numbers are written to the words that r4, r5 and r6 point at.
    ctx.r4 = 0xFFFFFFFF80200000ull;
    ctx.r5 = 0xFFFFFFFF80200004ull;
    ctx.r6 = 0xFFFFFFFF80200010ull;
    // MEM_W refers to a variable named rdram, so the guest base is given that name here.
    uint8_t* rdram = guest.rdram;
    // r5 and r6 are preset to -1 so the 0 written for a version number is seen to be written.
    MEM_W(0, ctx.r5) = -1;
    MEM_W(0, ctx.r6) = -1;
    recomp_get_mod_version(guest.rdram, &ctx, mods.alpha);
    EXPECT_EQ(MEM_W(0, ctx.r4), 1);
    EXPECT_EQ(MEM_W(0, ctx.r5), 0);
    EXPECT_EQ(MEM_W(0, ctx.r6), 0);

    // The path arrives as a guest string in r2 and must equal beta's absolute path, compared as
    // UTF-8 bytes.
    recomp_get_mod_file_path(guest.rdram, &ctx, mods.beta);
    std::u8string path = std::filesystem::absolute(get_mod_path(mods.beta)).u8string();
    EXPECT_EQ(guest.get_string(ctx.r2), std::string(path.begin(), path.end()));

    struct DependencyCase {
        const char* id;
        uint64_t expected;
    };
    // Result codes as the rows show: 0 met, 1 not declared, 2 declared but not loaded, 3 loaded at
    // a lower version than asked for.
    const DependencyCase dependencies[] = {
        {"beta", 0},  // loaded at 1.0.0, 1.0.0 asked for
        {"gamma", 3}, // loaded at 1.0.0, 2.0.0 asked for
        {"delta", 2}, // declared, not loaded
        {"omega", 1}, // not declared
    };
    for (const DependencyCase& test : dependencies) {
        ctx.r4 = guest.put_string(test.id);
        recomp_is_dependency_met(guest.rdram, &ctx, mods.alpha);
        EXPECT_EQ(ctx.r2, test.expected) << test.id;
    }
    ctx.r4 = guest.put_string("beta");
    // The same loaded mod answers 1 for gamma, which declares no dependency on beta.
    recomp_is_dependency_met(guest.rdram, &ctx, mods.gamma);
    EXPECT_EQ(ctx.r2, 1u) << "loaded, but not a dependency of the calling mod";
}

TEST(ModExports, AddressesOutsideGuestMemoryAreRefused) {
    Registry& mods = registry();
    GuestMemory guest;
    recomp_context ctx{};
    // A positive address lies past the usable guest memory; so does a string
    // running into its end.
    ctx.r4 = 0x00001000;
    recomp_get_config_u32(guest.rdram, &ctx, mods.alpha);
    EXPECT_EQ(ctx.r2, 0u);
    const gpr last_byte = 0xFFFFFFFF80000000ull + recomp::guest_memory_usable_size - 1;
    // The 0 written at the last usable byte is at once replaced by 'x', leaving a string with no
    // terminator before the end of guest memory; the dependency check treats it like an undeclared
    // id.
    ctx.r4 = guest.put_string("", last_byte);
    guest.rdram[(recomp::guest_memory_usable_size - 1) ^ 3] = 'x';
    recomp_is_dependency_met(guest.rdram, &ctx, mods.alpha);
    EXPECT_EQ(ctx.r2, 1u);
    ctx.r4 = 0x00001000;
    // r5 names the last whole word, while r4 and r6 are out of range; the refused r4 and r6 do not
    // stop the write through r5.
    ctx.r5 = last_byte - 3;
    ctx.r6 = last_byte - 2;
    uint8_t* rdram = guest.rdram;
    MEM_W(0, ctx.r5) = -1;
    recomp_get_mod_version(guest.rdram, &ctx, mods.alpha);
    EXPECT_EQ(MEM_W(0, ctx.r5), 0) << "the last word of guest memory is written";
}

} // namespace
