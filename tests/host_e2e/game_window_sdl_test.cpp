// The SDL2 game window on SDL's dummy video driver, whose window surface is
// plain memory: frames are drawn letterboxed with black bars.

#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/game_window.hpp"
#include "host/host_globals.hpp"
#include "host/renderer_contexts.hpp"

namespace {

std::uint32_t surface_rgb(SDL_Window* window, int x, int y) {
    SDL_Surface* s = SDL_GetWindowSurface(window);
    Uint32 raw = 0;
    std::memcpy(&raw, static_cast<const std::uint8_t*>(s->pixels) + y * s->pitch + x * s->format->BytesPerPixel,
                s->format->BytesPerPixel);
    Uint8 r, g, b;
    SDL_GetRGB(raw, s->format, &r, &g, &b);
    return (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | b;
}

TEST(GameWindowSdl, FramesAreLetterboxedIntoTheWindowSurface) {
    ::setenv("SDL_VIDEODRIVER", "dummy", 1);
    krvl::GameWindow window = krvl::create_game_window(false);
    ASSERT_NE(window.window, nullptr) << window.error;
    auto* sdl_window = static_cast<SDL_Window*>(window.window);
    SDL_SetWindowSize(sdl_window, 800, 480);
    SDL_GetWindowSurface(sdl_window);

    // 4:3 into 800x480: 640x480 at x = 80, bars left and right.
    const std::vector<std::uint32_t> frame(4 * 3, 0x00FF8040u);
    krvl::present_to_window(window.window, frame.data(), 4, 3, 4.0f / 3.0f, true);
    EXPECT_EQ(surface_rgb(sdl_window, 79, 240), 0u);
    EXPECT_EQ(surface_rgb(sdl_window, 80, 0), 0xFF8040u);
    EXPECT_EQ(surface_rgb(sdl_window, 719, 479), 0xFF8040u);
    EXPECT_EQ(surface_rgb(sdl_window, 720, 240), 0u);

    // A window renderer context comes from the factory for a window handle.
    std::vector<std::uint8_t> rdram(0x800000, 0);
    auto context = create_renderer_context(rdram.data(), {window.window, window.thread_id}, false);
    auto* windowed = dynamic_cast<WindowRendererContext*>(context.get());
    ASSERT_NE(windowed, nullptr);
    EXPECT_EQ(g_renderer_win32.load(), windowed);
    // No VI registers yet: the blank picture is drawn over the whole frame area.
    context->update_screen();
    EXPECT_EQ(windowed->screen_updates.load(), 1u);
    EXPECT_EQ(surface_rgb(sdl_window, 400, 240), 0u);

    krvl::destroy_game_window(window.window);
}

} // namespace
