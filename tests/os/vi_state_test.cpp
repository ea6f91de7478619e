// The VI state the game programs, the register derivation and the event
// messages, driven tick by tick without the VI thread.
#include <gtest/gtest.h>

#include <memory>

#include "../../tools/D64AdodevUduvade/zaziridured/src/events_internal.hpp"
#include "guest_harness.hpp"
#include "zaziridured/callbacks.hpp"
#include "zaziridured/events.hpp"

namespace zr = zaziridured;
namespace vf = zaziridured::vimode_field;
using namespace krvl_test;
using zr::PTR;

namespace {

// The mode record sits at physical offset 0x1000 of the guest buffer.
const PTR mode_addr = static_cast<PTR>(0x80001000u);

// A mode whose words are all different, so that a register taken from the
// wrong word shows.
void write_mode(uint8_t* rdram, uint32_t control) {
    // Every word of the record gets 0x1000 plus its own offset, so a derived register names its
    // source word. For example, width 0x1008 came from offset 8. Control and field_origin are then
    // overwritten with chosen values.
    for (int32_t off = 0; off < vf::record_size; off += 4) {
        zr::write_u32(rdram, mode_addr + off, 0x1000u + static_cast<uint32_t>(off));
    }
    zr::write_u32(rdram, mode_addr + vf::control, control);
    zr::write_u32(rdram, mode_addr + vf::field_origin, 0x280);
}

// VI state is global, so it is reset both before and after each test to keep results from leaking
// between tests. tick() runs one advance and returns the registers it computed.
class ViState : public ::testing::Test {
protected:
    // The trailing () value-initialises the buffer, so all RAM outside the mode record reads as
    // zero.
    ViState() : storage(new uint8_t[zr::rdram_size]()) {
        rdram = storage.get();
        zr::vi::reset_state();
        write_mode(rdram, 0x311E);
    }
    ~ViState() override { zr::vi::reset_state(); }
    zr::renderer::ViRegs tick() {
        zr::vi::advance();
        return zr::vi::pending_regs();
    }
    std::unique_ptr<uint8_t[]> storage;
    uint8_t* rdram;
};

// Each case calls osViSetMode first, and the results show the features start again from the mode's
// control word. For example, {0x04} right after {0x03} still gives 0x311E. Two bits undo each
// other: 0x40 turns 0x311E into 0x1301E, and a later 0x80 restores 0x311E.
TEST_F(ViState, SpecialFeaturesTable) {
    struct Case {
        std::vector<uint32_t> calls;
        uint32_t status;
    };
    const Case cases[] = {
        {{0x01}, 0x311E},   {{0x02}, 0x3116},         {{0x03}, 0x3116}, // off wins over on
        {{0x04}, 0x311E},   {{0x08}, 0x311A},         {{0x0C}, 0x311A},
        {{0x10}, 0x311E},   {{0x20}, 0x310E},         {{0x30}, 0x310E},
        {{0x40}, 0x1301E},  {{0x40, 0x80}, 0x311E},   {{0xC0}, 0x311E},
        {{0x42, 0x01}, 0x1301E},
    };
    for (const auto& c : cases) {
        osViSetMode(rdram, mode_addr);
        for (uint32_t bits : c.calls) {
            osViSetSpecialFeatures(bits);
        }
        // Only the first call of a case is printed on failure, in hex.
        EXPECT_EQ(tick().status, c.status) << std::hex << c.calls[0];
    }
    // The anti-alias bits come back from the mode itself.
    write_mode(rdram, 0x3216);
    osViSetMode(rdram, mode_addr);
    osViSetSpecialFeatures(0x40);
    osViSetSpecialFeatures(0x80);
    EXPECT_EQ(tick().status, 0x3216u);
}

// Until a mode is set, advance produces default-constructed registers, even though the feature
// calls were made first.
TEST_F(ViState, DitherOffWithoutAModeReadsNoMode) {
    osViSetSpecialFeatures(0x40);
    osViSetSpecialFeatures(0x80);
    EXPECT_EQ(tick(), zr::renderer::ViRegs{}); // no mode: nothing is computed
    osViSetMode(rdram, mode_addr);
    EXPECT_EQ(tick().status, 0x311Eu);
}

// The origin is the framebuffer's physical offset plus field_origin: 0x100000 + 0x280. Each other
// register is the word at a fixed offset of the record.
TEST_F(ViState, RegisterDerivationBlackAndRepeatLine) {
    osViSetMode(rdram, mode_addr);
    osViSwapBuffer(rdram, static_cast<PTR>(0x80100000u)); // 1 MiB into RDRAM
    zr::renderer::ViRegs r = tick();
    EXPECT_EQ(r.status, 0x311Eu);
    EXPECT_EQ(r.origin, 0x100000u + 0x280u);
    EXPECT_EQ(r.width, 0x1008u);
    EXPECT_EQ(r.burst, 0x100Cu);
    EXPECT_EQ(r.v_sync, 0x1010u);
    EXPECT_EQ(r.h_sync, 0x1014u);
    EXPECT_EQ(r.leap, 0x1018u);
    EXPECT_EQ(r.h_start, 0x101Cu);
    EXPECT_EQ(r.x_scale, 0x1020u);
    EXPECT_EQ(r.v_current, 0u);
    EXPECT_EQ(r.y_scale, 0x102Cu); // field 0 only
    EXPECT_EQ(r.v_start, 0x1030u);
    EXPECT_EQ(r.v_burst, 0x1034u);
    EXPECT_EQ(r.v_intr, 0x1038u);

    // Blackout zeroes h_start and nothing else. Copying r's h_start back must make the two sets of
    // registers equal.
    osViBlack(1);
    zr::renderer::ViRegs black = tick();
    EXPECT_EQ(black.h_start, 0u);
    black.h_start = r.h_start;
    EXPECT_EQ(black, r);
    osViBlack(0);
    EXPECT_EQ(tick(), r);

    // Repeat-line zeroes y_scale and drops the field_origin addition, giving origin 0x100000
    // rather than 0x100280. The 0xA0 address masks to the same physical offset, so turning repeat
    // off again gives exactly r.
    osViRepeatLine(1);
    osViSwapBuffer(rdram, static_cast<PTR>(0xA0100000u)); // the uncached view of the same buffer
    zr::renderer::ViRegs repeat = tick();
    EXPECT_EQ(repeat.y_scale, 0u);
    EXPECT_EQ(repeat.origin, 0x100000u);
    osViRepeatLine(0);
    EXPECT_EQ(tick(), r);
}

// A swap is reported as next at once but becomes current only at the next advance. A blackout set
// after that advance applies to the following state, and it stays set on the tick after.
TEST_F(ViState, SwapIsShownAfterTheNextTickAndLaterEditsGoToACopy) {
    osViSetMode(rdram, mode_addr);
    osViSwapBuffer(rdram, static_cast<PTR>(0x80200000u));
    EXPECT_EQ(osViGetNextFramebuffer(), 0x80200000u);
    EXPECT_EQ(osViGetCurrentFramebuffer(), 0u);
    tick();
    EXPECT_EQ(osViGetCurrentFramebuffer(), 0x80200000u);
    osViSwapBuffer(rdram, static_cast<PTR>(0x80300000u));
    osViBlack(1);
    EXPECT_EQ(osViGetCurrentFramebuffer(), 0x80200000u);
    EXPECT_EQ(osViGetNextFramebuffer(), 0x80300000u);
    tick();
    EXPECT_EQ(osViGetCurrentFramebuffer(), 0x80300000u);
    EXPECT_EQ(zr::vi::pending_regs().h_start, 0u);
    EXPECT_EQ(tick().h_start, 0u); // the flag carries over into the next copy
}

// Each call returns the framebuffer it installs, and successive calls alternate between two
// addresses. The registers come from a built-in mode: width 0x140, origin the physical framebuffer
// plus 0x280.
TEST_F(ViState, DummyStateAlternatesTheTwoFramebuffers) {
    uint32_t seen[3];
    for (auto& fb : seen) {
        fb = zr::vi::load_dummy_state();
        zr::renderer::ViRegs r = tick();
        EXPECT_EQ(r.origin, (fb & 0x1FFFFFFFu) + 0x280u);
        EXPECT_EQ(r.width, 0x140u);
        EXPECT_EQ(r.status, 0x311Eu);
        EXPECT_EQ(r.h_start, 0x006C02ECu);
        EXPECT_EQ(r.v_start, 0x002501FFu);
        EXPECT_EQ(osViGetCurrentFramebuffer(), fb);
    }
    EXPECT_EQ(seen[0], 0x80700000u);
    EXPECT_EQ(seen[1], 0x80725800u);
    EXPECT_EQ(seen[2], 0x80700000u);
}

// --- Event messages, received by a game thread -------------------------------

PTR q, out_word;

// All messages that are waiting, as one text.
std::string drain(uint8_t* rdram) {
    // The non-blocking receive returns 0 while a message was taken. Messages are joined in hex
    // with commas, and the result is "" when the queue is empty.
    std::string text;
    while (osRecvMesg(rdram, q, out_word, OS_MESG_NOBLOCK) == 0) {
        char buf[16];
        std::snprintf(buf, sizeof(buf), "%X", zr::read_u32(rdram, out_word));
        text += text.empty() ? buf : std::string(",") + buf;
    }
    return text;
}

// One trace entry is written per tick even when nothing arrived, so a silent tick shows as "".
void vi_tick(uint8_t* rdram) {
    zr::vi::advance();
    zr::vi::retrace();
    H().log(drain(rdram));
}

// q and out_word are file-scope globals because the captureless game-thread lambdas must reach
// them.
class EventMessages : public ::testing::Test {
protected:
    void SetUp() override {
        zr::vi::reset_state();
        write_mode(h.rdram, 0x311E);
        q = h.new_queue(16);
        out_word = h.alloc(4);
    }
    void TearDown() override { zr::vi::reset_state(); }
    GuestHarness h;
};

using Trace = std::vector<std::string>;

// A count of 2 posts on ticks 1, 3 and 5. Setting 0 still lets the countdown under way post once
// more, then nothing. A new count posts on the very next tick, then every count ticks: 9 comes on
// the first tick and again on the fourth.
TEST_F(EventMessages, RetraceCountsAndZeroDoesNotSilenceForGood) {
    Trace trace = h.run([](uint8_t* rdram, recomp_context*) {
        osViSetMode(rdram, mode_addr);
        osViSetEvent(rdram, q, 7, 2);
        for (int i = 0; i < 6; i++) {
            vi_tick(rdram);
        }
        osViSetEvent(rdram, q, 7, 0);
        for (int i = 0; i < 3; i++) {
            vi_tick(rdram);
        }
        osViSetEvent(rdram, q, 8, 1);
        for (int i = 0; i < 2; i++) {
            vi_tick(rdram);
        }
        osViSetEvent(rdram, q, 9, 3);
        for (int i = 0; i < 4; i++) {
            vi_tick(rdram);
        }
        H().finish();
    });
    EXPECT_EQ(trace, (Trace{"7", "", "7", "", "7", "", // every second tick
                            "7", "", "",                // count 0: the message under way, then none
                            "8", "8",                   // a new count brings them back
                            "9", "", "", "9"}));        // the countdown under way ends first
}

TEST_F(EventMessages, HardwareRegistrationsAndDisplayListEvents) {
    Trace trace = h.run([](uint8_t* rdram, recomp_context*) {
        // Before any registration, completions post nothing, so the first entry is "".
        zr::vi::sp_complete(); // nothing registered yet
        zr::send_si_message();
        H().log(drain(rdram));
        osSetEventMesg(rdram, zr::OS_EVENT_SP, q, 0x40);
        osSetEventMesg(rdram, zr::OS_EVENT_SI, q, 0x50);
        osSetEventMesg(rdram, zr::OS_EVENT_AI, q, 0x60);
        osSetEventMesg(rdram, zr::OS_EVENT_DP, q, 0x90);
        osSetEventMesg(rdram, 7, q, 0x70); // not an event this layer knows
        // Messages arrive in the order of the completion calls, SP, DP, SI, AI, giving
        // "40,90,50,60". Nothing is sent to the registration for event 7.
        zr::vi::sp_complete();
        zr::vi::dp_complete();
        zr::send_si_message();
        zr::send_ai_message();
        H().log(drain(rdram));
        // Registering queue 0 removes the SP registration, so this sp_complete posts nothing.
        osSetEventMesg(rdram, zr::OS_EVENT_SP, 0, 0x41); // registering queue 0 clears it
        zr::vi::sp_complete();
        H().log(drain(rdram));

        // A0 and B0 use stage 0 and A2 uses stage 2. Submitting dl posts A0. The second submission
        // and the parse post nothing. Completing dl posts A2, and submitting dl + 8 posts B0.
        const uint32_t dl = 0x80123400u;
        osExQueueDisplaylistEvent(q, 0xA0, dl, 0);
        osExQueueDisplaylistEvent(q, 0xA2, dl, 2);
        osExQueueDisplaylistEvent(q, 0xB0, dl + 8, 0);
        zr::extensions::on_displaylist_submitted(dl);
        H().log(drain(rdram));
        zr::extensions::on_displaylist_submitted(dl);
        zr::extensions::on_displaylist_parsed(dl);
        H().log(drain(rdram));
        zr::extensions::on_displaylist_completed(dl);
        zr::extensions::on_displaylist_submitted(dl + 8);
        H().log(drain(rdram));
        H().finish();
    });
    EXPECT_EQ(trace, (Trace{"", "40,90,50,60", "", "A0", "", "A2,B0"}));
}

} // namespace
