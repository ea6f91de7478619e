// The Gfx thread's work, taken one piece at a time on one thread: only the
// newest screen update is kept, and queued actions and the screen update
// take turns.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "../../tools/D64AdodevUduvade/zaziridured/src/gfx_work.hpp"

namespace zr = zaziridured;

namespace {

zr::renderer::ViRegs regs_showing(uint32_t origin) {
    zr::renderer::ViRegs regs;
    regs.origin = origin;
    return regs;
}

zr::GfxAction placeholder(uint32_t framebuffer) { return zr::DummyWorkloadAction{framebuffer}; }

// What each piece of work is, in order, until none is left: "screen <origin>"
// or "action <framebuffer>".
std::vector<std::string> drain(zr::GfxWork& work) {
    std::vector<std::string> taken;
    while (std::optional<zr::GfxAction> next = work.next(std::chrono::microseconds(0))) {
        if (const auto* update = std::get_if<zr::ScreenUpdateAction>(&*next)) {
            taken.push_back("screen " + std::to_string(update->regs.origin));
        } else {
            taken.push_back("action " + std::to_string(std::get<zr::DummyWorkloadAction>(*next).framebuffer));
        }
    }
    return taken;
}

TEST(GfxWork, OnlyTheNewestScreenUpdateRuns) {
    zr::GfxWork work;
    work.post_screen_update(regs_showing(1));
    work.post_screen_update(regs_showing(2));
    work.post_screen_update(regs_showing(3));
    EXPECT_EQ(drain(work), (std::vector<std::string>{"screen 3"}));

    // Once taken, the next one asked for runs again.
    work.post_screen_update(regs_showing(4));
    EXPECT_EQ(drain(work), (std::vector<std::string>{"screen 4"}));
    EXPECT_EQ(drain(work), (std::vector<std::string>{}));
}

TEST(GfxWork, ActionsAndTheScreenUpdateTakeTurns) {
    zr::GfxWork work;
    work.post(placeholder(10));
    work.post(placeholder(11));
    work.post(placeholder(12));
    work.post_screen_update(regs_showing(1));
    // An action first, then the screen update; the rest of the queue after it.
    EXPECT_EQ(drain(work), (std::vector<std::string>{"action 10", "screen 1", "action 11", "action 12"}));

    // A screen update asked for between two actions waits for one action at
    // most, and the actions keep their order.
    work.post(placeholder(20));
    work.post(placeholder(21));
    ASSERT_TRUE(work.next(std::chrono::microseconds(0)).has_value());
    work.post_screen_update(regs_showing(2));
    EXPECT_EQ(drain(work), (std::vector<std::string>{"screen 2", "action 21"}));
}

TEST(GfxWork, WaitsForWorkOnlyUntilTheTimeOut) {
    zr::GfxWork work;
    EXPECT_FALSE(work.next(std::chrono::milliseconds(5)).has_value());
    work.post_screen_update(regs_showing(7));
    EXPECT_EQ(drain(work), (std::vector<std::string>{"screen 7"}));
}

} // namespace
