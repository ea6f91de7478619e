// The controls-mapper window's wiring, checked at window level under wine on
// an X display (Xvfb): each command reaches the working copy through its
// control (player, pad port, keyboard share, device, "Borrar", "Restaurar
// jugador", the cancel command), the message-line texts, Tab between the
// controls, the edit limits and the list extents. Skipped without a display.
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
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace krvl;
using krvl::test::SdlSession;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace krvl::test::mapper_window;

namespace {

enum Control : int {
    player_list = 100,
    port_list = 101,
    keyboard_box = 102,
    device_list = 103,
    bindings_list = 104,
    name_edit = 105,
    deadzone_edit = 106,
    invert_x_box = 107,
    invert_y_box = 108,
    restore_button = 109,
    first_assign = 120,
    first_clear = 130,
    message_line = 140,
    save_button = 150,
    cancel_button = 151,
};

// The message line after a change of pad port, and after "Restaurar jugador".
constexpr const wchar_t* port_changed_text =
    L"Si el mando pertenecia a otro jugador, se intercambiaron las asignaciones.";
constexpr const wchar_t* restored_text = L"Perfil restaurado en la copia temporal. Usa Guardar para aplicar.";

using krvl::test::mapper_window::text_of;
std::wstring text_of(int id) { return text_of(child(id)); }

int combo_selection(int id) { return static_cast<int>(SendMessageW(child(id), CB_GETCURSEL, 0, 0)); }
bool checked(int id) { return IsDlgButtonChecked(mapper(), id) == BST_CHECKED; }

void choose(int combo, int index) {
    SendMessageW(child(combo), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    command(combo, CBN_SELCHANGE);
}
void choose_row(int row) {
    SendMessageW(child(bindings_list), LB_SETCURSEL, static_cast<WPARAM>(row), 0);
    command(bindings_list, LBN_SELCHANGE);
}
void click_box(int id, bool on) {
    CheckDlgButton(mapper(), id, on ? BST_CHECKED : BST_UNCHECKED);
    command(id);
}
// Characters typed into a control, as the keyboard delivers them.
void type(int id, const std::wstring& characters) {
    for (wchar_t c : characters) SendMessageW(child(id), WM_CHAR, c, 1);
}
// A key pressed on the control with the focus, through the host's loop.
void press(WPARAM key) {
    HWND target = GetFocus();
    PostMessageW(target != nullptr ? target : mapper(), WM_KEYDOWN, key, 1);
    pump_once();
}
int focused_id() { return GetDlgCtrlID(GetFocus()); }

// A bindings-list row as the mapper writes it.
std::wstring row_text(int action, const input::BindingTable& set) {
    const auto& b = set[static_cast<std::size_t>(action)];
    return std::wstring(input::action_names[static_cast<std::size_t>(action)]) + L"    " +
           controls::binding_name(b[0]) + L" / " + controls::binding_name(b[1]) + L" / " +
           controls::binding_name(b[2]);
}

class MapperWindowCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sdl.ok) << SDL_GetError();
        owner = make_owner(DefWindowProcW, L"KRVL_TEST_COMMANDS_OWNER");
        if (owner == nullptr) GTEST_SKIP() << "no display for a window";
        controls::initialize(folder.path());
        controls::set_game_window(owner);
        // The live profiles belong to the process: each case starts from,
        // and leaves, the defaults.
        controls::state::apply_config(defaults);
    }
    void TearDown() override {
        controls::state::apply_config(defaults);
        controls::shutdown();
        pump_once();
        if (owner != nullptr) DestroyWindow(owner);
    }
    void open() {
        controls::show_mapper(owner);
        ASSERT_NE(mapper(), nullptr);
    }

    SdlSession sdl;
    krvl_test::TempFolder folder{"krvl-mapper-commands"};
    HWND owner = nullptr;
    const input::ControlsConfig defaults = input::default_controls();
};

// Name and deadzone edits hold what their limits allow; the deadzone takes
// digits only. The bindings list scrolls to 1100 pixels and the pad-port
// list drops 560 wide for long device names.
TEST_F(MapperWindowCommands, EditLimitsAndListExtents) {
    open();
    EXPECT_EQ(SendMessageW(child(name_edit), EM_GETLIMITTEXT, 0, 0), 64);
    EXPECT_EQ(SendMessageW(child(deadzone_edit), EM_GETLIMITTEXT, 0, 0), 2);
    EXPECT_NE(GetWindowLongW(child(deadzone_edit), GWL_STYLE) & ES_NUMBER, 0);
    EXPECT_EQ(GetWindowLongW(child(name_edit), GWL_STYLE) & ES_NUMBER, 0);
    EXPECT_NE(GetWindowLongW(child(name_edit), GWL_STYLE) & ES_AUTOHSCROLL, 0);

    struct Typed {
        int id;
        std::wstring typed;
        std::wstring kept;
    };
    const Typed cases[] = {
        {deadzone_edit, L"123", L"12"},
        {deadzone_edit, L"a-5 x", L"5"},
        {deadzone_edit, L"50", L"50"},
        {name_edit, L"Ana", L"Ana"},
        {name_edit, std::wstring(70, L'n'), std::wstring(64, L'n')},
        {name_edit, std::wstring(64, L'n'), std::wstring(64, L'n')},
    };
    for (const Typed& t : cases) {
        SetWindowTextW(child(t.id), L"");
        type(t.id, t.typed);
        EXPECT_EQ(text_of(t.id), t.kept) << "typed \"" << controls::narrow(t.typed) << "\"";
    }

    EXPECT_EQ(SendMessageW(child(bindings_list), LB_GETHORIZONTALEXTENT, 0, 0), 1100);
    EXPECT_EQ(SendMessageW(child(port_list), CB_GETDROPPEDWIDTH, 0, 0), 560);
}

// The player list shows another player once the shown one's fields are
// accepted, keeping the edits made to the first; refused fields keep the
// player.
TEST_F(MapperWindowCommands, PlayerListKeepsEditsAndRefusesBadFields) {
    open();
    SetWindowTextW(child(name_edit), L"Ana");
    click_box(invert_x_box, true);
    choose(player_list, 1);
    EXPECT_EQ(text_of(name_edit), L"Jugador 2");
    EXPECT_EQ(combo_selection(port_list), 2) << "player 2 on pad 2";
    EXPECT_FALSE(checked(keyboard_box));
    EXPECT_FALSE(checked(invert_x_box));
    choose(player_list, 0);
    EXPECT_EQ(text_of(name_edit), L"Ana");
    EXPECT_TRUE(checked(invert_x_box));
    EXPECT_TRUE(checked(keyboard_box));

    SetWindowTextW(child(deadzone_edit), L"");
    {
        MessageBoxAnswer box;
        choose(player_list, 2);
        EXPECT_TRUE(box.answered);
        EXPECT_EQ(box.message, L"Usa un nombre de perfil y una zona muerta entre 0 y 50%.");
    }
    EXPECT_EQ(combo_selection(player_list), 0);
    EXPECT_EQ(text_of(name_edit), L"Ana");
    command(cancel_button);
}

// Choosing a port another player holds exchanges the two players' ports;
// "Ninguno" changes no other player. The message line says so every time.
TEST_F(MapperWindowCommands, PadPortIsExchangedWithItsHolder) {
    open();
    SetWindowTextW(child(message_line), L"");
    choose(port_list, 3); // player 1 takes pad 3 from player 3
    EXPECT_EQ(text_of(message_line), port_changed_text);
    choose(player_list, 2);
    EXPECT_EQ(combo_selection(port_list), 1) << "player 3 got player 1's pad 1";

    SetWindowTextW(child(message_line), L"");
    choose(port_list, 0); // player 3: "Ninguno"
    EXPECT_EQ(text_of(message_line), port_changed_text);
    choose(player_list, 0);
    EXPECT_EQ(combo_selection(port_list), 3) << "player 1 keeps pad 3";

    // Pad 1 is free now: taking it exchanges with nobody.
    choose(port_list, 1);
    choose(player_list, 2);
    EXPECT_EQ(combo_selection(port_list), 0) << "player 3 keeps no pad";
    choose(player_list, 1);
    EXPECT_EQ(combo_selection(port_list), 2) << "player 2 untouched";

    // What the window showed is what is saved.
    command(save_button);
    ASSERT_EQ(mapper(), nullptr);
    const input::ControlsConfig live = controls::state::live_config();
    EXPECT_EQ(live[0].slot, 0);
    EXPECT_EQ(live[1].slot, 1);
    EXPECT_EQ(live[2].slot, -1);
    EXPECT_EQ(live[3].slot, 3);
}

// "Compartir teclado": at most one player owns the keyboard; unchecking
// frees it for nobody else.
TEST_F(MapperWindowCommands, KeyboardBelongsToOnePlayer) {
    open();
    choose(player_list, 1);
    click_box(keyboard_box, true);
    choose(player_list, 0);
    EXPECT_FALSE(checked(keyboard_box)) << "player 1 kept the keyboard";
    choose(player_list, 1);
    EXPECT_TRUE(checked(keyboard_box));
    click_box(keyboard_box, false);
    choose(player_list, 0);
    EXPECT_FALSE(checked(keyboard_box));
    command(save_button);
    ASSERT_EQ(mapper(), nullptr);
    for (const input::PlayerConfig& p : controls::state::live_config()) EXPECT_FALSE(p.keyboard);
}

// The device list switches the shown set between the pad and the keyboard
// bindings; the list's selected row and the three "Asignar" buttons follow.
TEST_F(MapperWindowCommands, DeviceListShowsPadOrKeyBindings) {
    open();
    choose_row(1);
    choose(device_list, 1);
    EXPECT_EQ(list_row(0), row_text(0, defaults[0].keys));
    EXPECT_EQ(list_row(1), row_text(1, defaults[0].keys));
    EXPECT_EQ(SendMessageW(child(bindings_list), LB_GETCURSEL, 0, 0), 1) << "the selected row is kept";
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(text_of(first_assign + k), controls::binding_name(defaults[0].keys[1][static_cast<std::size_t>(k)]));
    }
    choose(device_list, 0);
    EXPECT_EQ(list_row(1), row_text(1, defaults[0].gamepad));
    EXPECT_EQ(text_of(first_assign), controls::binding_name(defaults[0].gamepad[1][0]));
    command(cancel_button);
}

// "Borrar" k clears column k of the selected action in the shown set only.
TEST_F(MapperWindowCommands, ClearTakesOneColumnOfTheSelectedAction) {
    struct Case {
        int device; // 0 pad, 1 keyboard
        int row;
        int column;
    };
    const Case cases[] = {{1, 0, 0}, {1, 1, 1}, {1, 0, 2}, {0, 0, 1}, {0, 1, 0}};
    open();
    input::PlayerConfig expected = defaults[0];
    for (const Case& c : cases) {
        SCOPED_TRACE("device " + std::to_string(c.device) + " row " + std::to_string(c.row) + " column " +
                     std::to_string(c.column));
        choose(device_list, c.device);
        choose_row(c.row);
        command(first_clear + c.column);
        input::BindingTable& shown = c.device == 0 ? expected.gamepad : expected.keys;
        shown[static_cast<std::size_t>(c.row)][static_cast<std::size_t>(c.column)] = input::Binding{};
        for (int row = 0; row < 3; ++row) EXPECT_EQ(list_row(row), row_text(row, shown)) << "row " << row;
        EXPECT_EQ(text_of(first_assign + c.column), L"Sin asignar");
        EXPECT_EQ(SendMessageW(child(bindings_list), LB_GETCURSEL, 0, 0), c.row);
        // The other set is untouched.
        choose(device_list, 1 - c.device);
        const input::BindingTable& other = c.device == 0 ? expected.keys : expected.gamepad;
        for (int row = 0; row < 3; ++row) EXPECT_EQ(list_row(row), row_text(row, other)) << "row " << row;
    }
    command(save_button);
    ASSERT_EQ(mapper(), nullptr);
    EXPECT_EQ(controls::state::live_config()[0], expected);
}

// "Restaurar jugador" gives the shown player the default name, bindings,
// deadzone and inversion, and keeps its port and keyboard.
TEST_F(MapperWindowCommands, RestoreKeepsPortAndKeyboard) {
    open();
    choose(port_list, 0);
    click_box(keyboard_box, false);
    SetWindowTextW(child(name_edit), L"Ana");
    SetWindowTextW(child(deadzone_edit), L"30");
    click_box(invert_x_box, true);
    click_box(invert_y_box, true);
    command(first_clear);
    command(restore_button);
    EXPECT_EQ(text_of(message_line), restored_text);
    EXPECT_EQ(text_of(name_edit), L"Jugador 1");
    EXPECT_EQ(text_of(deadzone_edit), L"24");
    EXPECT_FALSE(checked(invert_x_box));
    EXPECT_FALSE(checked(invert_y_box));
    EXPECT_EQ(list_row(0), row_text(0, defaults[0].gamepad));
    EXPECT_EQ(combo_selection(port_list), 0) << "the port stays \"Ninguno\"";
    EXPECT_FALSE(checked(keyboard_box));
    command(save_button);
    ASSERT_EQ(mapper(), nullptr);
    input::PlayerConfig expected = defaults[0];
    expected.slot = -1;
    expected.keyboard = false;
    EXPECT_EQ(controls::state::live_config()[0], expected);
}

// The dialog manager's cancel command cancels a running capture and keeps
// the window; without a capture it closes the window and saves nothing.
TEST_F(MapperWindowCommands, CancelCommandEndsCaptureThenWindow) {
    open();
    SetWindowTextW(child(name_edit), L"Ana");
    command(first_assign);
    ASSERT_FALSE(IsWindowEnabled(child(save_button))) << "no capture started";
    command(IDCANCEL);
    ASSERT_NE(mapper(), nullptr);
    EXPECT_EQ(text_of(message_line), L"Captura cancelada.");
    EXPECT_TRUE(IsWindowEnabled(child(save_button)));
    command(IDCANCEL);
    EXPECT_EQ(mapper(), nullptr);
    EXPECT_FALSE(fs::exists(folder.path() / "controls.json"));
    EXPECT_EQ(controls::state::live_config(), defaults);
}

// Tab, through the host's loop, moves the focus through the controls in
// their creation order and wraps.
TEST_F(MapperWindowCommands, TabFollowsTheCreationOrder) {
    open();
    SetForegroundWindow(mapper());
    SetFocus(child(player_list));
    const int order[] = {101, 102, 105, 106, 107, 108, 103, 104, 120, 130,
                         121, 131, 122, 132, 109, 150, 151, 100, 101};
    for (int id : order) {
        press(VK_TAB);
        EXPECT_EQ(focused_id(), id);
    }
    command(cancel_button);
}

} // namespace
