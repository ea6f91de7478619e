// The headless script as a function of time, the presentation schedule and
// the status line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/headless_script.hpp"

using krvl::ScriptInputs;
using krvl::ScriptOptions;
using krvl::ScriptShot;
using krvl::ScriptState;
using krvl::ScriptStep;

namespace {

// Button bits used to build the expected pad states.
constexpr std::uint16_t A = krvl::button_a, B = krvl::button_b, Z = krvl::button_z, START = krvl::button_start;

// Runs passes 0..n-1 in one game state and returns every step.
std::vector<ScriptStep> run(ScriptState& state, const ScriptInputs& in, const ScriptOptions& options, int passes) {
    std::vector<ScriptStep> steps;
    // Every pass shares one state, so state.t and the tick counters advance once per call.
    for (int i = 0; i < passes; ++i) steps.push_back(krvl::headless_script_step(state, in, options));
    return steps;
}

// Shot file names of all steps in pass order, so a test can check which pictures a run takes and
// in what order.
std::vector<std::string> files(const std::vector<ScriptStep>& steps) {
    std::vector<std::string> out;
    for (const auto& s : steps)
        for (const auto& shot : s.shots) out.push_back(shot.file);
    return out;
}

TEST(HeadlessScript, NavigationPulseOutsideTheKnownScreens) {
    ScriptState state;
    // Inputs {0, 0, true} are a screen the script has no case for, so only timed pulses drive the
    // pad.
    const auto steps = run(state, {0, 0, true}, {}, 130);
    struct Case {
        int t;
        std::uint16_t buttons;
    } cases[] = {{0, 0}, {24, 0}, {25, A | START}, {26, A | START}, {28, A | START}, {29, 0}, {30, 0},
                 {38, A | START}, {41, A | START}, {42, 0}, {45, 0}, {50, A}, {53, A}, {54, 0}, {62, A},
                 {77, A}, {89, A}, {101, A}, {110, A}, {125, A}, {126, 0}, {129, 0}};
    // Sampled passes: A|START is held at 25..28 and 38..41 and released between them. Then A alone
    // is held in a later stretch up to 125 and released at 126.
    for (const Case& c : cases) EXPECT_EQ(steps[c.t].buttons, c.buttons) << "t=" << c.t;
    for (const auto& s : steps) {
        EXPECT_FALSE(s.stick_x.has_value());
        EXPECT_FALSE(s.set_transition_flag);
        EXPECT_TRUE(s.shots.empty());
    }
    // state.t counts every pass, one per call.
    EXPECT_EQ(state.t, 130u);
}

TEST(HeadlessScript, OneSecondGivesTenPassesAndTwoStatusLines) {
    ScriptState state;
    const auto steps = run(state, {1, 3, false}, {}, 10);
    std::vector<int> lines;
    for (int i = 0; i < 10; ++i)
        if (steps[i].status_line) lines.push_back(i);
    // Ten passes make a second, so t counts tenths. A status line comes every fifth pass, and pass
    // 4 is reported as T+0.5s.
    EXPECT_EQ(lines, (std::vector<int>{4, 9})); // printed as T+0.5s and T+1.0s
}

TEST(HeadlessScript, IntroCheckKeepsThePadNeutralAndCapturesEveryHalfSecond) {
    ScriptState state;
    // Even in a race the intro capture does not drive the pad.
    const auto steps = run(state, {2, 0, true}, {true, false}, 16);
    for (const auto& s : steps) {
        EXPECT_EQ(s.buttons, 0);
        ASSERT_TRUE(s.stick_x.has_value());
        EXPECT_EQ(*s.stick_x, 0.0f);
    }
    EXPECT_EQ(files(steps), (std::vector<std::string>{"framebuffer_intro_5.bmp", "framebuffer_intro_10.bmp",
                                                       "framebuffer_intro_15.bmp"}));
    EXPECT_TRUE(steps[4].status_line);
    EXPECT_FALSE(steps[5].status_line);
    EXPECT_EQ(state.race_ticks, 0u);
}

TEST(HeadlessScript, RaceCapturesAndPressesA) {
    ScriptState state;
    const auto steps = run(state, {2, 0, true}, {}, 160);
    for (const auto& s : steps) {
        EXPECT_EQ(s.buttons, A);
        EXPECT_FALSE(s.stick_x.has_value());
    }
    // Race tick n is pass n - 1.
    EXPECT_EQ(steps[9].shots, (std::vector<ScriptShot>{{"framebuffer_race_start.bmp", false},
                                                        {"framebuffer_rdp_target.bmp", true}}));
    EXPECT_EQ(steps[54].shots, (std::vector<ScriptShot>{{"framebuffer_race_stable.bmp", false}}));
    // Only three pictures come in 160 passes: the start pair at race tick 10 and the stable one at
    // race tick 55.
    EXPECT_EQ(files(steps).size(), 3u);
}

TEST(HeadlessScript, RaceWithoutAScanoutMakesNoRacePictures) {
    ScriptState state;
    const auto plain = run(state, {2, 0, false}, {}, 60);
    // With the third input false the race pictures are skipped, but the graphics check still takes
    // its three.
    EXPECT_TRUE(files(plain).empty());
    ScriptState graphics;
    const auto checked = run(graphics, {2, 0, false}, {false, true}, 151);
    EXPECT_EQ(files(checked), (std::vector<std::string>{"framebuffer_graphics_brake.bmp",
                                                         "framebuffer_graphics_drift.bmp",
                                                         "framebuffer_graphics_late.bmp"}));
}

TEST(HeadlessScript, GraphicsCheckBrakesThenDrifts) {
    ScriptState state;
    const auto steps = run(state, {2, 0, true}, {false, true}, 151);
    struct Case {
        std::uint32_t race_tick;
        std::uint16_t buttons;
        float stick;
    } cases[] = {{1, A, 0}, {64, A, 0}, {65, A | B, 0}, {84, A | B, 0}, {85, A, 0}, {89, A, 0},
                 {90, A | Z, 0.75f}, {109, A | Z, 0.75f}, {110, A, 0}, {150, A, 0}};
    for (const Case& c : cases) {
        // Steps are indexed by race tick minus one, so 151 passes reach tick 150 at index 149.
        const ScriptStep& s = steps[c.race_tick - 1];
        EXPECT_EQ(s.buttons, c.buttons) << c.race_tick;
        ASSERT_TRUE(s.stick_x.has_value()) << c.race_tick;
        EXPECT_EQ(*s.stick_x, c.stick) << c.race_tick;
    }
    EXPECT_EQ(files(steps), (std::vector<std::string>{"framebuffer_race_start.bmp", "framebuffer_rdp_target.bmp",
                                                       "framebuffer_race_stable.bmp", "framebuffer_graphics_brake.bmp",
                                                       "framebuffer_graphics_drift.bmp",
                                                       "framebuffer_graphics_late.bmp"}));
}

TEST(HeadlessScript, ShowroomWaitsThenConfirms) {
    ScriptState state;
    const auto steps = run(state, {1, 8, true}, {}, 30);
    // The showroom keeps the pad released for 24 ticks, then holds A. Its picture pair comes at
    // tick 15, which is index 14.
    for (int i = 0; i < 30; ++i) EXPECT_EQ(steps[i].buttons, i + 1 <= 24 ? 0 : A) << "showroom tick " << i + 1;
    EXPECT_EQ(steps[14].shots, (std::vector<ScriptShot>{{"framebuffer_car_showroom.bmp", false},
                                                         {"framebuffer_rdp_target.bmp", true}}));
    EXPECT_EQ(files(steps).size(), 2u);
    EXPECT_EQ(state.showroom_ticks, 30u);
}

TEST(HeadlessScript, TransitionSetsTheFlagAndConfirmsAfterTwoTicks) {
    ScriptState state;
    const auto steps = run(state, {1, 1, true}, {}, 4);
    // Screen {1, 1} sets the transition flag on every pass and presses A from the third pass on.
    const std::uint16_t expected[] = {0, 0, A, A};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(steps[i].buttons, expected[i]);
        EXPECT_TRUE(steps[i].set_transition_flag);
    }
}

TEST(HeadlessScript, CountersSurviveLeavingAndReenteringAScreen) {
    ScriptState state;
    run(state, {2, 0, true}, {}, 5);
    run(state, {1, 3, true}, {}, 3); // menus in between
    const auto back = run(state, {2, 0, true}, {}, 5);
    // race_ticks resumes instead of resetting: 5 + 5 = 10, so the start picture falls on the last
    // pass of the second visit. t also counts the 3 menu passes, giving 13.
    EXPECT_EQ(state.race_ticks, 10u);
    EXPECT_EQ(files(back).front(), "framebuffer_race_start.bmp"); // race tick 10
    EXPECT_EQ(state.t, 13u);
}

TEST(PresentationScript, ScheduleByPass) {
    using K = krvl::PresentationAction::Kind;
    const std::pair<std::uint32_t, krvl::PresentationAction> expected[] = {
        {80, {K::RenderHeight, 720, false}},   {100, {K::WindowScale, 3, false}}, {110, {K::RenderHeight, 1080, false}},
        {120, {K::ToggleFilter, 0, false}},    {130, {K::RenderHeight, 2160, false}},
        {140, {K::WindowScale, 1, false}},     {150, {K::RenderHeight, 0, false}},
        {160, {K::FullscreenStep, 0, true}},   {170, {K::FullscreenStep, 0, false}},
        {180, {K::RenderHeight, 720, false}},  {190, {K::ToggleFilter, 0, false}},
        {200, {K::WindowScale, 2, false}},     {210, {K::RenderHeight, 2160, false}},
    };
    // Of 400 passes exactly 13 carry an action: every tenth pass from 80 to 210, except 90.
    int actions = 0;
    for (std::uint32_t t = 0; t < 400; ++t) {
        const auto a = krvl::presentation_action(t);
        if (a.kind != K::None) ++actions;
    }
    EXPECT_EQ(actions, 13);
    for (const auto& [t, action] : expected) EXPECT_EQ(krvl::presentation_action(t), action) << t;
    // The second argument picks the line: true gives PASS for the enter step at 160 or the exit
    // step at 170, and false gives the failure line.
    EXPECT_EQ(krvl::fullscreen_check_line(160, true), "[Fullscreen check] F11 enter and repeat suppression: PASS.\n");
    EXPECT_EQ(krvl::fullscreen_check_line(170, true), "[Fullscreen check] F11 exit and repeat suppression: PASS.\n");
    EXPECT_EQ(krvl::fullscreen_check_line(170, false), "[Fullscreen check] F11 toggle/repeat failed.\n");
}

TEST(StatusLine, Format) {
    krvl::StatusValues v;
    v.t = 5;
    // t is in tenths of a second, so 5 prints as T+0.5s and 1230 as T+123.0s. Hex fields are
    // lowercase and unpadded.
    EXPECT_EQ(krvl::status_line(v), "[T+0.5s] Mode: 0 | Submenu: 0 (prev:0, tf:0, if:0) | Stage: 0 (T=0) | Pad0: 0x0 "
                                    "Eng: 0x0 Deb: 0x0 | DLs: 0 | Rects: 0 | Tris: 0\n");
    v.t = 1230;
    v.mode = 2;
    v.submenu = -1;
    v.previous = -128;
    v.transition = 255;
    v.init_flag = 4294967295u;
    v.stage = 7;
    v.stage_timer = 12345;
    v.pad0 = 0x9000;
    v.engine = 0xABCD;
    v.debug = 0x1;
    // A count beyond 32 bits prints in full.
    v.display_lists = 10000000000ull;
    v.rects = 3;
    v.triangles = 4;
    EXPECT_EQ(krvl::status_line(v), "[T+123.0s] Mode: 2 | Submenu: -1 (prev:-128, tf:255, if:4294967295) | Stage: 7 "
                                    "(T=12345) | Pad0: 0x9000 Eng: 0xabcd Deb: 0x1 | DLs: 10000000000 | Rects: 3 | "
                                    "Tris: 4\n");
}

} // namespace
