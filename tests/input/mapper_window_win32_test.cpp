// The controls-mapper window under wine on an X display (Xvfb): its layout,
// keys through the host's message-loop routing, the capture lock, saving,
// message boxes, and that neither an exception nor a closing path leaves
// the game window disabled. Skipped without a display.
#include "krvl/controls/controls.hpp"
#include "krvl/controls/mapper_model.hpp"
#include "krvl/controls/mapper_win32.hpp"
#include "krvl/controls/service_state.hpp"

#include "host/game_window.hpp"

#include "mapper_window_test_support.hpp"
#include "sdl_test_support.hpp"
#include "temp_folder.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace krvl;
using krvl::test::SdlSession;
using krvl::test::VirtualDevice;
namespace fs = std::filesystem;
namespace text = controls::mapper_text;
using namespace std::chrono_literals;
using namespace krvl::test::mapper_window;

namespace {

// Key-down lParam values: bit 0 gives a repeat count of 1, bit 30 marks a key that was already
// down (auto-repeat), and bit 29 marks Alt held, as WM_SYSKEYDOWN carries for Alt+Enter.
constexpr LPARAM first_press = 1, repeat_press = 0x40000001, alt_press = 0x20000001;
// The virtual pad's button index that the capture test later expects to be saved as the east pad
// button and labelled B.
constexpr int sdl_b = 1;

// Keys the stand-in game window received.
std::vector<std::pair<UINT, WPARAM>> owner_keys;

LRESULT CALLBACK owner_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_KEYDOWN || message == WM_SYSKEYDOWN) owner_keys.emplace_back(message, w);
    return DefWindowProcW(window, message, w, l);
}

// Reads an item's text from a mapper combo box; the 256-unit buffer bounds the item text the tests
// compare.
std::wstring combo_item(int id, int index) {
    wchar_t buffer[256] = {};
    SendMessageW(child(id), CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer));
    return buffer;
}

// Runs the host's loop until the predicate holds or the 60-second patience runs out. It checks the
// predicate once more after the deadline, so a state reached on the last wait still counts.
template <class Pred>
bool pump_until(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < end) {
        pump_once();
        if (pred()) return true;
        // With no handles, this waits only for new input or 10 ms, so the loop sleeps between
        // checks but still wakes for the mapper's timer ticks.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return pred();
}

// A key as the keyboard delivers it: to the window with the focus.
void press(UINT message, WPARAM key, LPARAM flags) {
    // Falls back to the mapper when no window of this thread has the focus. Posting rather than
    // sending makes the key travel through the host's loop, which gives the mapper the first look.
    HWND target = GetFocus();
    PostMessageW(target != nullptr ? target : mapper(), message, key, flags);
    pump_once();
}

// The message on which throwing_hook faults; the tests set it to a message id and back to 0 when
// the faults should stop.
UINT hook_throws_at = 0;
int hook_throws = 0;
// Installed as the mapper's message hook. It throws on the chosen message and counts each throw,
// so a test can wait for a given number of failed ticks.
void throwing_hook(unsigned message) {
    if (message == hook_throws_at) {
        ++hook_throws;
        throw std::runtime_error("test fault");
    }
}

class MapperWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sdl.ok) << SDL_GetError();
        owner = make_owner(owner_proc, L"KRVL_TEST_GAME_WINDOW");
        // CreateWindowExW fails without an X display, so every test is skipped rather than failed.
        if (owner == nullptr) GTEST_SKIP() << "no display for a window";
        owner_keys.clear();
    }
    void TearDown() override {
        // The hook is cleared first, so a hook still set to WM_DESTROY cannot fault while shutdown
        // closes an open mapper.
        controls::mapper_test::set_message_hook(nullptr);
        controls::shutdown();
        // Lets messages posted during shutdown run before the owner is destroyed.
        pump_once();
        if (owner != nullptr) DestroyWindow(owner);
    }
    void start(const fs::path& folder) {
        // The service reads controls.json from this folder; the game window is registered only
        // after it is initialized.
        controls::initialize(folder);
        controls::set_game_window(owner);
    }
    void open() {
        controls::show_mapper(owner);
        ASSERT_NE(mapper(), nullptr);
    }

    SdlSession sdl;
    krvl_test::TempFolder folder{"krvl-mapper-win"};
    // Binds to the folder member, which is declared first and therefore already built when this
    // reference is initialized.
    const fs::path& dir = folder.path();
    HWND owner = nullptr;
};

// A screen area read back from the display.
struct Shot {
    RECT area{};
    std::vector<std::uint32_t> pixels; // 0xRRGGBB, top row first
    // Maps a client point of the window to screen coordinates and then to an index into the shot.
    // For example, with area.left 100 and a point landing at screen x 130, the column is 30.
    // Outside the shot, or with no pixels, it returns 0xFF000000, which lies above every 0xRRGGBB
    // value and so never matches a colour.
    std::uint32_t at_client(HWND window, int x, int y) const {
        POINT p{x, y};
        ClientToScreen(window, &p);
        const int w = area.right - area.left;
        const int row = p.y - area.top, col = p.x - area.left;
        if (pixels.empty() || row < 0 || col < 0 || col >= w || row >= area.bottom - area.top) return 0xFF000000u;
        // Masks off the top byte, which the 32-bit BI_RGB bitmap leaves unused.
        return pixels[static_cast<std::size_t>(row) * w + col] & 0xFFFFFF;
    }
    // Whether a client rectangle holds a dark (text or frame) pixel.
    bool has_dark(HWND window, int x0, int y0, int x1, int y1) const;
};

bool Shot::has_dark(HWND window, int x0, int y0, int x1, int y1) const {
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const std::uint32_t c = at_client(window, x, y);
            // The c <= 0xFFFFFF test rejects the out-of-shot marker. A pixel counts as dark only
            // when all three channels are below 0x60, so 0x505050 is dark and 0x606060 is not.
            if (c <= 0xFFFFFF && ((c >> 16) & 0xFF) < 0x60 && ((c >> 8) & 0xFF) < 0x60 && (c & 0xFF) < 0x60)
                return true;
        }
    return false;
}

// COLORREF stores red in the low byte; this reorders it into the 0xRRGGBB form that at_client
// returns.
std::uint32_t face_colour() {
    const COLORREF c = GetSysColor(COLOR_BTNFACE);
    return (std::uint32_t(GetRValue(c)) << 16) | (std::uint32_t(GetGValue(c)) << 8) | GetBValue(c);
}

Shot take_shot(HWND window) {
    Shot shot;
    GetWindowRect(window, &shot.area);
    const int w = shot.area.right - shot.area.left, h = shot.area.bottom - shot.area.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    // A negative height makes the bitmap top-down, so row 0 is the top screen row, as Shot::pixels
    // expects.
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap != nullptr) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        // Copies what the screen shows at the window's rectangle. If the copy fails, pixels stays
        // empty and every lookup returns the marker, so pump_until simply tries again.
        if (BitBlt(memory, 0, 0, w, h, screen, shot.area.left, shot.area.top, SRCCOPY)) {
            const auto* p = static_cast<const std::uint32_t*>(bits);
            shot.pixels.assign(p, p + static_cast<std::size_t>(w) * h);
        }
        // The bitmap is deselected before deletion, because GDI does not delete an object that is
        // still selected into a DC.
        SelectObject(memory, old);
        DeleteObject(bitmap);
    }
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return shot;
}

// Saves the shot as a top-down 32-bit BMP, with the file header, the info header and then the
// pixels.
void write_bmp(const Shot& shot, const char* path) {
    const int w = shot.area.right - shot.area.left, h = shot.area.bottom - shot.area.top;
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = w;
    header.biHeight = -h;
    header.biPlanes = 1;
    header.biBitCount = 32;
    header.biCompression = BI_RGB;
    BITMAPFILEHEADER file{};
    // The BMP signature "BM", read as a little-endian 16-bit value.
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof header;
    file.bfSize = file.bfOffBits + static_cast<DWORD>(shot.pixels.size() * 4);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&file), sizeof file);
    out.write(reinterpret_cast<const char*>(&header), sizeof header);
    out.write(reinterpret_cast<const char*>(shot.pixels.data()), static_cast<std::streamsize>(shot.pixels.size() * 4));
}

// Class names are compared in lowercase, so a system reporting "Static" or "ComboBox" still
// matches the table.
std::wstring lower(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

TEST_F(MapperWindow, OpensWithItsLayoutAndLiveStatus) {
    VirtualDevice pad(true, "Mapper Pad");
    start(dir);
    open();
    HWND window = mapper();
    RECT client{};
    GetClientRect(window, &client);
    EXPECT_EQ(client.right, 752);
    EXPECT_EQ(client.bottom, 614);
    const LONG style = GetWindowLongW(window, GWL_STYLE);
    // Among these bits, only the caption and system menu may be set, so the window has no minimize
    // or maximize box and cannot be resized.
    EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME),
              WS_CAPTION | WS_SYSMENU);
    EXPECT_TRUE(GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_DLGMODALFRAME);
    EXPECT_EQ(GetWindow(window, GW_OWNER), owner);
    // The owner stays disabled for as long as the mapper is open, and editing is reported as
    // active.
    EXPECT_FALSE(IsWindowEnabled(owner));
    EXPECT_TRUE(controls::state::editing());

    struct Expected {
        const wchar_t* window_class;
        int id;
        const wchar_t* text; // null: not compared
        int x, y, w, h;      // h 0: not compared (a combo box's closed height)
    };
    const Expected expected[] = {
        {L"static", 0, L"Jugador", 16, 14, 70, 20},
        {L"combobox", 100, nullptr, 90, 10, 130, 0},
        {L"static", 0, L"Mando", 240, 14, 55, 20},
        {L"combobox", 101, nullptr, 295, 10, 170, 0},
        {L"button", 102, L"Compartir teclado", 490, 10, 180, 24},
        {L"static", 0, L"Perfil", 16, 48, 70, 20},
        {L"edit", 105, L"Jugador 1", 90, 44, 210, 24},
        {L"static", 0, L"Zona muerta % (0-50)", 320, 48, 145, 20},
        {L"edit", 106, L"24", 465, 44, 45, 24},
        {L"button", 107, L"Invertir X", 530, 44, 90, 24},
        {L"button", 108, L"Invertir Y", 635, 44, 90, 24},
        {L"static", 0, L"Configurar", 16, 82, 74, 20},
        {L"combobox", 103, nullptr, 90, 78, 150, 0},
        {L"static", 0, L"Elige una accion y pulsa una asignacion para reemplazarla.", 255, 82, 480, 20},
        {L"listbox", 104, nullptr, 16, 112, 720, 0},
        {L"button", 120, L"A", 16, 408, 166, 30},
        {L"button", 130, L"Borrar", 186, 408, 62, 30},
        {L"button", 121, L"RT +", 256, 408, 166, 30},
        {L"button", 131, L"Borrar", 426, 408, 62, 30},
        {L"button", 122, L"Sin asignar", 496, 408, 166, 30},
        {L"button", 132, L"Borrar", 666, 408, 62, 30},
        {L"static", 141, nullptr, 16, 450, 720, 62},
        {L"static", 140, text::welcome, 16, 520, 720, 38},
        {L"button", 109, L"Restaurar jugador", 16, 566, 160, 32},
        {L"button", 150, L"Guardar y cerrar", 440, 566, 150, 32},
        {L"button", 151, L"Cancelar", 605, 566, 130, 32},
    };
    // Children are walked in z-order, so the table must list them in the order the mapper creates
    // them.
    HWND c = GetWindow(window, GW_CHILD);
    for (const Expected& e : expected) {
        ASSERT_NE(c, nullptr) << "missing child with id " << e.id;
        wchar_t cls[64] = {};
        GetClassNameW(c, cls, 64);
        RECT r{};
        GetWindowRect(c, &r);
        // Converts the two corners from screen coordinates to the mapper's client coordinates.
        MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
        const std::string where = "child id " + std::to_string(e.id) + " at " + std::to_string(e.x) + "," +
                                  std::to_string(e.y);
        EXPECT_EQ(lower(cls), e.window_class) << where;
        EXPECT_EQ(GetDlgCtrlID(c), e.id) << where;
        EXPECT_EQ(r.left, e.x) << where;
        EXPECT_EQ(r.top, e.y) << where;
        EXPECT_EQ(r.right - r.left, e.w) << where;
        if (e.h != 0) {
            EXPECT_EQ(r.bottom - r.top, e.h) << where;
        }
        if (e.text != nullptr) {
            EXPECT_EQ(text_of(c), e.text) << where;
        }
        // Every child must carry the stock GUI font.
        EXPECT_EQ(SendMessageW(c, WM_GETFONT, 0, 0), reinterpret_cast<LRESULT>(GetStockObject(DEFAULT_GUI_FONT)))
            << where;
        c = GetWindow(c, GW_HWNDNEXT);
    }
    // Fails if the mapper has more children than the table's 26 rows.
    EXPECT_EQ(c, nullptr) << "more than 26 children";
    // The list is created 286 high; without LBS_NOINTEGRALHEIGHT the system
    // trims it to whole rows.
    RECT list{};
    GetWindowRect(child(104), &list);
    const LRESULT row = SendMessageW(child(104), LB_GETITEMHEIGHT, 0, 0);
    EXPECT_LE(list.bottom - list.top, 286);
    // For example, with a 13-pixel row the list must end between 260 and 286 pixels high.
    EXPECT_GE(list.bottom - list.top, 286 - 2 * row);
    EXPECT_TRUE(GetWindowLongW(child(150), GWL_STYLE) & BS_DEFPUSHBUTTON);
    // Focus starts on the player combo box, id 100.
    EXPECT_EQ(GetFocus(), child(100));

    EXPECT_EQ(SendMessageW(child(100), CB_GETCOUNT, 0, 0), 4);
    EXPECT_EQ(combo_item(100, 3), L"Jugador 4");
    EXPECT_EQ(SendMessageW(child(101), CB_GETCOUNT, 0, 0), 5);
    EXPECT_EQ(combo_item(101, 0), L"Ninguno");
    // The port combo starts on item 1, the first pad, rather than "Ninguno".
    EXPECT_EQ(SendMessageW(child(101), CB_GETCURSEL, 0, 0), 1);
    EXPECT_EQ(combo_item(103, 1), L"Teclado");
    EXPECT_EQ(SendMessageW(child(104), LB_GETCOUNT, 0, 0), 18);
    EXPECT_EQ(list_row(0), L"Acelerar (A)    A / RT + / Sin asignar");
    EXPECT_EQ(SendMessageW(child(104), LB_GETCURSEL, 0, 0), 0);
    // DM_GETDEFID answers DC_HASDEFID (0x534B) in the high word and the default id in the low
    // word; 0x96 is 150, "Guardar y cerrar".
    EXPECT_EQ(SendMessageW(window, DM_GETDEFID, 0, 0), 0x534B0096);

    // The 30 ms timer: live status and the device's name in the port list.
    EXPECT_TRUE(pump_until([] {
        // rfind(..., 0) == 0 is a prefix test, so text after the two port states does not matter.
        return text_of(child(141)).rfind(L"Detectados: Mando 1 conectado   Mando 2 ausente", 0) == 0 &&
               combo_item(101, 1) == L"Mando 1: Mapper Pad";
    })) << controls::narrow(text_of(child(141)));
    EXPECT_EQ(SendMessageW(child(101), CB_GETCURSEL, 0, 0), 1);

    // A second F7 from the game window only brings the open one forward.
    controls::show_mapper(owner);
    // A second show_mapper must return to the same handle rather than create a new window.
    EXPECT_EQ(mapper(), window);

    // The window as the X server shows it: the dialog face around the
    // controls and the white bindings list. Kept as mapper_window.bmp in the
    // test's working folder for looking at.
    Shot shot;
    // Retried until the X server has painted. Point 745,100 lies right of the list, which ends at
    // x 736, and must show the dialog face. Point 400,250 lies inside the list and must be white.
    // The label "Jugador" and the save button must each hold some dark text.
    EXPECT_TRUE(pump_until([&] {
        shot = take_shot(window);
        return shot.at_client(window, 745, 100) == face_colour() && shot.at_client(window, 400, 250) == 0xFFFFFF &&
               shot.has_dark(window, 16, 14, 86, 34) && shot.has_dark(window, 440, 566, 590, 598);
    })) << "the window was not drawn as laid out";
    write_bmp(shot, "mapper_window.bmp");

    // F7 auto-repeat does nothing; F7 closes without saving.
    press(WM_KEYDOWN, VK_F7, repeat_press);
    EXPECT_EQ(mapper(), window);
    press(WM_KEYDOWN, VK_F7, first_press);
    EXPECT_EQ(mapper(), nullptr);
    EXPECT_TRUE(IsWindowEnabled(owner));
    EXPECT_FALSE(controls::state::editing());
    // After the close, the release gate is set and nothing is written to the folder.
    EXPECT_TRUE(controls::state::release_gate());
    EXPECT_FALSE(fs::exists(dir / "controls.json"));
}

// Escape, Alt+Enter and F11 through the host's loop; a capture locks the
// controls, takes the next pad press, and Enter saves it.
// The panel keeps its pixel layout at any DPI: in the per-monitor DPI-aware
// program it is made DPI-unaware, so Windows scales it as a whole.
TEST_F(MapperWindow, IsScaledByTheSystemInADpiAwareProgram) {
    using SetContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
    using WindowContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)(HWND);
    using AwarenessFn = DPI_AWARENESS(WINAPI*)(DPI_AWARENESS_CONTEXT);
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    const auto set_context = reinterpret_cast<SetContextFn>(
        reinterpret_cast<void*>(GetProcAddress(user32, "SetThreadDpiAwarenessContext")));
    const auto window_context = reinterpret_cast<WindowContextFn>(
        reinterpret_cast<void*>(GetProcAddress(user32, "GetWindowDpiAwarenessContext")));
    const auto awareness = reinterpret_cast<AwarenessFn>(
        reinterpret_cast<void*>(GetProcAddress(user32, "GetAwarenessFromDpiAwarenessContext")));
    // These functions are looked up at run time, because older systems lack them; without them the
    // test is skipped.
    if (set_context == nullptr || window_context == nullptr || awareness == nullptr)
        GTEST_SKIP() << "no per-window DPI awareness on this system";
    // The thread is made per-monitor aware before opening. The mapper and its edit box must still
    // report themselves unaware.
    const DPI_AWARENESS_CONTEXT before = set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    start(dir);
    open();
    ASSERT_NE(mapper(), nullptr);
    EXPECT_EQ(awareness(window_context(mapper())), DPI_AWARENESS_UNAWARE);
    EXPECT_EQ(awareness(window_context(child(105))), DPI_AWARENESS_UNAWARE);
    // Restores the thread's earlier DPI context.
    set_context(before);
}

TEST_F(MapperWindow, KeysCaptureAndEnterSaves) {
    VirtualDevice pad(true, "Mapper Pad");
    start(dir);
    open();
    press(WM_SYSKEYDOWN, VK_RETURN, alt_press);
    press(WM_KEYDOWN, VK_F11, first_press);
    // Alt+Enter and F11 reach the game window in that order while the mapper stays open.
    ASSERT_EQ(owner_keys.size(), 2u);
    EXPECT_EQ(owner_keys[0], (std::pair<UINT, WPARAM>{WM_SYSKEYDOWN, VK_RETURN}));
    EXPECT_EQ(owner_keys[1], (std::pair<UINT, WPARAM>{WM_KEYDOWN, VK_F11}));
    ASSERT_NE(mapper(), nullptr);

    // Action 2 (Z), column 3.
    SendMessageW(child(104), LB_SETCURSEL, 2, 0);
    command(104, LBN_SELCHANGE);
    // Id 122 is the third binding column's button; clicking it starts a capture for action row 2.
    command(122);
    EXPECT_EQ(text_of(child(140)), text::capture_started);
    // During a capture every control is locked except Cancelar (151).
    for (int id : {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 150, 120, 121, 122, 130, 131, 132})
        EXPECT_FALSE(IsWindowEnabled(child(id))) << "control " << id << " is not locked";
    EXPECT_TRUE(IsWindowEnabled(child(151)));
    // Escape ends the capture only.
    press(WM_KEYDOWN, VK_ESCAPE, first_press);
    ASSERT_NE(mapper(), nullptr);
    EXPECT_EQ(text_of(child(140)), text::capture_cancelled);
    for (int id : {100, 109, 150, 122, 132}) EXPECT_TRUE(IsWindowEnabled(child(id))) << "control " << id;

    // The capture is started again. Clearing the status line makes the wait below see a fresh
    // timer tick, which arms the capture with the pad at rest.
    command(122);
    // A tick with the pad at rest arms the capture.
    SetWindowTextW(child(141), L"");
    EXPECT_TRUE(pump_until([] { return text_of(child(141)).find(L"Mando 1 conectado") != std::wstring::npos; }));
    // The pad press is taken only after that tick; the wait ends when the status shows the capture
    // message.
    pad.button(sdl_b, true);
    EXPECT_TRUE(pump_until([] { return text_of(child(140)) == text::captured; }))
        << controls::narrow(text_of(child(140)));
    pad.button(sdl_b, false);
    EXPECT_EQ(text_of(child(122)), L"B");
    // Only column 3 of row 2 changed; columns 1 and 2 keep X and "Sin asignar".
    EXPECT_EQ(list_row(2), L"Freno de mano (Z)    X / Sin asignar / B");
    EXPECT_TRUE(IsWindowEnabled(child(150)));

    // Enter on the list presses the default button "Guardar y cerrar".
    SetFocus(child(104));
    testing::internal::CaptureStdout();
    press(WM_KEYDOWN, VK_RETURN, first_press);
    pump_until([] { return mapper() == nullptr; });
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(mapper(), nullptr);
    EXPECT_NE(out.find("[Controls] Saved controls.json; player profiles applied."), std::string::npos) << out;
    input::ControlsConfig saved{};
    std::string error;
    ASSERT_TRUE(input::load_controls(dir / "controls.json", saved, error)) << error;
    // The third gamepad binding of action Z is read back from disk; it must equal the live
    // configuration.
    EXPECT_EQ(saved[0].gamepad[input::action_z][2], (input::Binding{1, input::pad_button::east, 0}));
    EXPECT_EQ(controls::state::live_config(), saved);
    EXPECT_TRUE(IsWindowEnabled(owner));
}

// Text typed into the profile name reaches the Unicode edit box whole through
// the host's loop and is saved as UTF-8: characters outside the system's code
// page and a surrogate pair (one character, two UTF-16 units) alike.
TEST_F(MapperWindow, TypedNamesKeepEveryCharacter) {
    struct Case {
        const char* what;
        const wchar_t* typed;
        const char* saved; // UTF-8
    };
    // Each case pairs the typed UTF-16 text with its expected UTF-8 bytes in controls.json.
    const Case cases[] = {
        {"Latin, euro, Cyrillic and CJK", L"\u00F1\u20AC\u0436\u6E38", "\xC3\xB1\xE2\x82\xAC\xD0\xB6\xE6\xB8\xB8"},
        {"a surrogate pair", L"Piloto \U0001F3CE", "Piloto \xF0\x9F\x8F\x8E"},
        {"both in one name", L"\u0416\U0001F3CE\u20AC", "\xD0\x96\xF0\x9F\x8F\x8E\xE2\x82\xAC"},
    };
    start(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open();
        HWND name = child(105);
        SetWindowTextW(name, L"");
        // As a keyboard layout delivers them: one character message per
        // UTF-16 unit, through the thread's queue.
        for (const wchar_t* unit = c.typed; *unit != L'\0'; ++unit) PostMessageW(name, WM_CHAR, *unit, 1);
        // The host's loop must dispatch these as Unicode for the edit box to rebuild the full
        // text.
        pump_once();
        EXPECT_EQ(text_of(name), c.typed);
        testing::internal::CaptureStdout();
        command(150);
        // The save log is captured only so it does not clutter the test output.
        testing::internal::GetCapturedStdout();
        // If the name were refused, a message box would keep the window open.
        ASSERT_EQ(mapper(), nullptr) << "the name was refused";
        input::ControlsConfig saved{};
        std::string error;
        ASSERT_TRUE(input::load_controls(dir / "controls.json", saved, error)) << error;
        EXPECT_EQ(saved[0].name, c.saved);
    }
}

// Refused fields and a failed save each show their box; once dismissed the
// window stays open with nothing changed.
TEST_F(MapperWindow, MessageBoxesAreShownAndDismissed) {
    // The folder does not exist, so a later save fails.
    start(dir / "no such folder");
    const input::ControlsConfig live = controls::state::live_config();
    open();
    // 77 is outside the 0-50 dead-zone range, so the fields are refused.
    SetWindowTextW(child(106), L"77");
    {
        // The worker is started before the command. SendMessageW blocks inside the message box
        // until the worker posts OK, and the destructor joins the worker at the end of the scope.
        MessageBoxAnswer box;
        // Starting a capture first checks the fields; here the check fails and shows the box.
        command(120);
        EXPECT_TRUE(box.answered);
        EXPECT_EQ(box.caption, L"Controles");
        EXPECT_EQ(box.message, text::fields_refused);
    }
    ASSERT_NE(mapper(), nullptr);
    // The player combo is still enabled, which shows that no capture began.
    EXPECT_TRUE(IsWindowEnabled(child(100))) << "a capture started with refused fields";

    // 30 is within range, so only the save itself can fail.
    SetWindowTextW(child(106), L"30");
    {
        MessageBoxAnswer box;
        command(150);
        EXPECT_TRUE(box.answered);
        EXPECT_EQ(box.caption, L"No se pudo guardar");
    }
    ASSERT_NE(mapper(), nullptr);
    // The failed save leaves the live configuration as it was before opening.
    EXPECT_EQ(controls::state::live_config(), live);
    // Cancelar closes without another box.
    command(151);
    EXPECT_EQ(mapper(), nullptr);
}

// An exception inside the window procedure stays there: a failed tick keeps
// the window, a failed creation refuses it, a failed destruction still hands
// the game window back.
TEST_F(MapperWindow, ExceptionsStayInsideTheWindowProcedure) {
    start(dir);
    controls::mapper_test::set_message_hook(&throwing_hook);

    // Every timer tick fails from now on until the hook is disarmed.
    hook_throws_at = WM_TIMER;
    testing::internal::CaptureStderr();
    open();
    HWND window = mapper();
    hook_throws = 0;
    // Waits for three failed ticks. The status line stays empty, because each tick failed before
    // writing it.
    EXPECT_TRUE(pump_until([] { return hook_throws >= 3; }));
    EXPECT_TRUE(text_of(child(141)).empty());
    hook_throws_at = 0;
    // With the hook disarmed, the next tick fills in the status line, and the error was logged to
    // stderr.
    EXPECT_TRUE(pump_until([] { return !text_of(child(141)).empty(); }));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Controls] Mapper window error: test fault"), std::string::npos) << err;
    EXPECT_EQ(mapper(), window);

    // Destruction fails inside the window procedure, but the panel is still released and the owner
    // is enabled again.
    hook_throws_at = WM_DESTROY;
    controls::close_mapper();
    EXPECT_EQ(mapper(), nullptr);
    EXPECT_EQ(controls::state::panel(), nullptr);
    EXPECT_TRUE(IsWindowEnabled(owner));
    EXPECT_FALSE(controls::state::editing());

    // A failed WM_CREATE makes show_mapper log the error and leave no window. The owner is enabled
    // again and editing stays off.
    hook_throws_at = WM_CREATE;
    testing::internal::CaptureStderr();
    controls::show_mapper(owner);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(mapper(), nullptr);
    EXPECT_NE(err.find("[Controls] Could not create mapper window."), std::string::npos) << err;
    EXPECT_TRUE(IsWindowEnabled(owner));
    EXPECT_FALSE(controls::state::editing());
}

// The window that the mapper disabled is enabled again however it closes,
// also when it is not the registered game window.
TEST_F(MapperWindow, TheOwnerIsAlwaysEnabledAgain) {
    // Registering the same class a second time fails, and the window is created from the class
    // that is already registered.
    HWND other = make_owner(owner_proc, L"KRVL_TEST_GAME_WINDOW");
    ASSERT_NE(other, nullptr);
    start(dir);
    // The registered game window differs from the owner passed to show_mapper below, so both must
    // end up enabled.
    controls::set_game_window(other);
    struct Way {
        const char* name;
        void (*close)();
    };
    const Way ways[] = {
        {"close_mapper", [] { controls::close_mapper(); }},
        {"close box", [] { SendMessageW(mapper(), WM_CLOSE, 0, 0); }},
        {"Cancelar", [] { command(151); }},
        {"Escape", [] { press(WM_KEYDOWN, VK_ESCAPE, first_press); }},
        {"F7 during a capture", [] {
             command(120);
             press(WM_KEYDOWN, VK_F7, first_press);
         }},
        {"shutdown", [] { controls::shutdown(); }},
    };
    for (const Way& way : ways) {
        controls::show_mapper(owner);
        ASSERT_NE(mapper(), nullptr) << way.name;
        EXPECT_FALSE(IsWindowEnabled(owner)) << way.name;
        way.close();
        // Runs any messages the closing path posted before the windows are checked.
        pump_once();
        EXPECT_EQ(mapper(), nullptr) << way.name;
        EXPECT_TRUE(IsWindowEnabled(owner)) << way.name;
        EXPECT_TRUE(IsWindowEnabled(other)) << way.name;
    }
    DestroyWindow(other);
}

// A controls.json that failed to load is named on every opening until a
// save succeeds.
TEST_F(MapperWindow, LoadWarningShowsUntilASave) {
    {
        std::ofstream bad(dir / "controls.json");
        // A version-3 file with no players; start() must fail to load it and record a warning.
        bad << "{ \"version\": 3, \"players\": [] }";
    }
    start(dir);
    const std::wstring warning = controls::widen(controls::state::load_warning());
    // rfind(..., 0) == 0 checks that the warning starts with this prefix.
    ASSERT_EQ(warning.rfind(L"No se pudo cargar controls.json: ", 0), 0u) << controls::narrow(warning);
    for (int opening = 0; opening < 2; ++opening) {
        open();
        EXPECT_EQ(text_of(child(140)), warning);
        // The first opening cancels, so the warning remains for the second opening, which saves
        // and clears it.
        command(opening == 0 ? 151 : 150);
        ASSERT_EQ(mapper(), nullptr);
    }
    EXPECT_TRUE(controls::state::load_warning().empty());
    open();
    // After a successful save, the next opening shows the welcome text again.
    EXPECT_EQ(text_of(child(140)), text::welcome);
    command(151);
}

} // namespace
