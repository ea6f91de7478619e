// The game window on SDL2: a window surface that receives the frame through
// a scaled blit.

#include <SDL.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "host/frame_output.hpp"
#include "host/game_window.hpp"

namespace krvl {

GameWindow create_game_window(bool visible) {
    GameWindow result;
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        result.error = SDL_GetError();
        return result;
    }
    const Uint32 flags = visible ? SDL_WINDOW_SHOWN : SDL_WINDOW_HIDDEN;
    SDL_Window* window = SDL_CreateWindow("Karvelo (N64 Native PC Port)", SDL_WINDOWPOS_UNDEFINED,
                                          SDL_WINDOWPOS_UNDEFINED, 640, 480, flags | SDL_WINDOW_RESIZABLE);
    if (window == nullptr) {
        result.error = SDL_GetError();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return result;
    }
    result.window = window;
    result.thread_id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    return result;
}

void destroy_game_window(void* window) {
    if (window != nullptr) {
        SDL_DestroyWindow(static_cast<SDL_Window*>(window));
    }
}

void present_to_window(void* window, const std::uint32_t* pixels, std::uint32_t width, std::uint32_t height,
                       float aspect, bool /*smooth: SDL's surface blit has one filter*/) {
    if (window == nullptr || pixels == nullptr || width == 0 || height == 0) return;
    SDL_Window* sdl_window = static_cast<SDL_Window*>(window);
    SDL_Surface* target = SDL_GetWindowSurface(sdl_window);
    if (target == nullptr) return;
    const LetterboxLayout layout = letterbox_layout(target->w, target->h, aspect);
    if (!layout.draw) return;
    const Uint32 black = SDL_MapRGB(target->format, 0, 0, 0);
    for (const Rect& bar : layout.bars) {
        SDL_Rect r{bar.left, bar.top, bar.right - bar.left, bar.bottom - bar.top};
        SDL_FillRect(target, &r, black);
    }
    SDL_Surface* source = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint32_t*>(pixels), static_cast<int>(width),
                                                             static_cast<int>(height), 32,
                                                             static_cast<int>(width * 4), SDL_PIXELFORMAT_RGB888);
    if (source == nullptr) return;
    SDL_SetSurfaceBlendMode(source, SDL_BLENDMODE_NONE);
    SDL_Rect dst{layout.x, layout.y, layout.w, layout.h};
    SDL_BlitScaled(source, nullptr, target, &dst);
    SDL_FreeSurface(source);
    SDL_UpdateWindowSurface(sdl_window);
}

bool pump_window_events() {
    bool open = true;
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        if (event.type == SDL_QUIT) open = false;
        if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE) open = false;
        if (event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_ESCAPE) open = false;
    }
    return open;
}

std::string window_created_line(void* window) {
    char text[96];
    std::snprintf(text, sizeof text, "[Host] Created native SDL window (0x%llX, 640x480 client area)\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(window)));
    return text;
}

} // namespace krvl
