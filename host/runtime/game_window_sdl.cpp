// The game window on SDL2: a window surface that receives the frame through
// a scaled blit, with its events fed through the hotkeys.

#include <SDL.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "host/frame_output.hpp"
#include "host/game_window.hpp"
#include "host/host_globals.hpp"
#include "host/renderer_contexts.hpp"
#include "krvl/controls/controls.hpp"

namespace krvl {
namespace {

// The window that exists. The Gfx thread may still draw after shutdown has
// begun; a destroyed window must not be drawn into, so drawing checks this
// (under the output mutex, which destroying takes too).
std::atomic<SDL_Window*> live_window{nullptr};

HotkeyKey hotkey_of(SDL_Keycode key) {
    switch (key) {
    case SDLK_ESCAPE: return HotkeyKey::Escape;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return HotkeyKey::Enter;
    case SDLK_F1: return HotkeyKey::F1;
    case SDLK_F2: return HotkeyKey::F2;
    case SDLK_F3: return HotkeyKey::F3;
    case SDLK_F4: return HotkeyKey::F4;
    case SDLK_F5: return HotkeyKey::F5;
    case SDLK_F6: return HotkeyKey::F6;
    case SDLK_F7: return HotkeyKey::F7;
    case SDLK_F11: return HotkeyKey::F11;
    default: return HotkeyKey::Other;
    }
}

// Does what the hotkeys ask; true when the quit message would be posted.
bool perform(SDL_Window* window, const HotkeyActions& actions) {
    if (actions.window_scale != 0) resize_window_scale(window, actions.window_scale);
    if (actions.toggle_fullscreen) toggle_fullscreen(window);
    if (actions.show_mapper) controls::show_mapper(window);
    return actions.post_quit;
}

// The window events of one SDL event; true when it asks to quit.
bool handle_event(const SDL_Event& event) {
    SDL_Window* window = static_cast<SDL_Window*>(g_hwnd.load());
    switch (event.type) {
    case SDL_QUIT:
        return perform(window, dispatch_window_event({WindowEventKind::Close}));
    case SDL_WINDOWEVENT:
        switch (event.window.event) {
        case SDL_WINDOWEVENT_CLOSE:
            return perform(window, dispatch_window_event({WindowEventKind::Close}));
        case SDL_WINDOWEVENT_EXPOSED:
            if (WindowRendererContext* context = g_renderer_win32.load()) context->repaint();
            return false;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            controls::focus_event(true);
            return false;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            controls::focus_event(false);
            return false;
        default:
            return false;
        }
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
        const bool down = event.type == SDL_KEYDOWN;
        // The controls service sees the keyboard through these events here.
        if (const int vk = controls::virtual_key_from_scancode(event.key.keysym.scancode); vk != 0)
            controls::key_event(vk, down);
        const bool alt = (event.key.keysym.mod & KMOD_ALT) != 0;
        WindowEvent e;
        e.kind = !down ? WindowEventKind::KeyUp : alt ? WindowEventKind::SystemKeyDown : WindowEventKind::KeyDown;
        e.key = hotkey_of(event.key.keysym.sym);
        e.repeat = event.key.repeat != 0;
        e.alt = alt;
        return perform(window, dispatch_window_event(e));
    }
    default:
        return false;
    }
}

} // namespace

GameWindow create_game_window(bool visible) {
    GameWindow result;
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        result.error = SDL_GetError();
        return result;
    }
    // Frames are drawn by the Gfx thread; a GL-backed window surface, which
    // SDL would set up lazily on that thread while the main thread handles
    // events, is not safe there. The plain window surface is.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    const Uint32 flags = visible ? SDL_WINDOW_SHOWN : SDL_WINDOW_HIDDEN;
    SDL_Window* window = SDL_CreateWindow("Karvelo (N64 Native PC Port)", SDL_WINDOWPOS_UNDEFINED,
                                          SDL_WINDOWPOS_UNDEFINED, 640, 480, flags | SDL_WINDOW_RESIZABLE);
    if (window == nullptr) {
        result.error = SDL_GetError();
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return result;
    }
    live_window.store(window);
    result.window = window;
    result.thread_id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    return result;
}

void destroy_game_window(void* window) {
    if (window != nullptr) {
        std::lock_guard output{g_window_output_mutex};
        SDL_Window* expected = static_cast<SDL_Window*>(window);
        live_window.compare_exchange_strong(expected, nullptr);
        SDL_DestroyWindow(static_cast<SDL_Window*>(window));
    }
}

std::string present_to_window(void* window, const std::uint32_t* pixels, std::uint32_t width, std::uint32_t height,
                       float aspect, bool /*smooth: SDL's surface blit has one filter*/) {
    if (window == nullptr || pixels == nullptr || width == 0 || height == 0) return {};
    SDL_Window* sdl_window = static_cast<SDL_Window*>(window);
    if (sdl_window != live_window.load()) return {};
    SDL_Surface* target = SDL_GetWindowSurface(sdl_window);
    if (target == nullptr) return {};
    const LetterboxLayout layout = letterbox_layout(target->w, target->h, aspect);
    if (!layout.draw) return {};
    const Uint32 black = SDL_MapRGB(target->format, 0, 0, 0);
    for (const Rect& bar : layout.bars) {
        SDL_Rect r{bar.left, bar.top, bar.right - bar.left, bar.bottom - bar.top};
        SDL_FillRect(target, &r, black);
    }
    SDL_Surface* source = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint32_t*>(pixels), static_cast<int>(width),
                                                             static_cast<int>(height), 32,
                                                             static_cast<int>(width * 4), SDL_PIXELFORMAT_RGB888);
    if (source == nullptr) return {};
    SDL_SetSurfaceBlendMode(source, SDL_BLENDMODE_NONE);
    SDL_Rect dst{layout.x, layout.y, layout.w, layout.h};
    SDL_BlitScaled(source, nullptr, target, &dst);
    SDL_FreeSurface(source);
    SDL_UpdateWindowSurface(sdl_window);
    return {};
}

// The SDL window is drawn again on every screen update; nothing else is
// needed to have it redrawn.
void invalidate_window(void*) {}

// No presenter marks an SDL window: it stays, and is drawn again.
void request_new_game_window() { invalidate_window(g_hwnd.load()); }

bool pump_window_events(bool drop_quit) {
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        if (handle_event(event) && !drop_quit) return false;
    }
    return true;
}

void set_window_title(void* window, const std::string& title) {
    if (window != nullptr) SDL_SetWindowTitle(static_cast<SDL_Window*>(window), title.c_str());
}

// The Gfx thread draws into the window surface under the output mutex, so
// every change of the window's size is made under it too.
void toggle_fullscreen(void* window) {
    if (window == nullptr) return;
    std::lock_guard output{g_window_output_mutex};
    SDL_Window* w = static_cast<SDL_Window*>(window);
    if (g_fullscreen) {
        if (SDL_SetWindowFullscreen(w, 0) == 0) g_fullscreen = false;
        return;
    }
    if (SDL_SetWindowFullscreen(w, SDL_WINDOW_FULLSCREEN_DESKTOP) == 0) g_fullscreen = true;
}

void resize_window_scale(void* window, int n) {
    if (window == nullptr || n < 1) return;
    if (g_fullscreen) toggle_fullscreen(window);
    std::lock_guard output{g_window_output_mutex};
    SDL_SetWindowSize(static_cast<SDL_Window*>(window), 320 * n, 240 * n);
}

void send_fullscreen_key(void* window, bool repeat) {
    if (window == nullptr) return;
    WindowEvent e;
    e.kind = WindowEventKind::KeyDown;
    e.key = HotkeyKey::F11;
    e.repeat = repeat;
    perform(static_cast<SDL_Window*>(window), dispatch_window_event(e));
}

std::string window_created_line(void* window) {
    char text[96];
    std::snprintf(text, sizeof text, "[Host] Created native SDL window (0x%llX, 640x480 client area)\n",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(window)));
    return text;
}

} // namespace krvl
