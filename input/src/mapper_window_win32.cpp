// The controls-mapper window (F7): a modal-style Win32 window with standard
// controls over the game window. It shows and edits the mapper model's
// working copy; the model holds the rules, this file the controls.
#include "krvl/controls/controls.hpp"
#include "krvl/controls/mapper_model.hpp"
#include "krvl/controls/mapper_win32.hpp"
#include "krvl/controls/service_state.hpp"

#include <windows.h>

#include <array>
#include <chrono>
#include <exception>
#include <iostream>
#include <utility>

namespace krvl::controls {

namespace {

constexpr const wchar_t* class_name = L"KRVL_CONTROLLER_MAPPER";
constexpr const wchar_t* window_title = L"Karvelo - Controles (SDL3)";
// Client-area size; show_mapper grows it to the outer window size with AdjustWindowRectEx.
constexpr int client_width = 752;
constexpr int client_height = 614;
constexpr UINT_PTR tick_timer = 1;
constexpr UINT tick_period_ms = 30;
// Caption and system menu only, so the window cannot be resized, minimised or maximised.
constexpr DWORD window_style = WS_CAPTION | WS_SYSMENU;
constexpr DWORD window_ex_style = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;
// The dialog manager's default-button answer: DC_HASDEFID and "Guardar y cerrar".
constexpr LRESULT default_button_answer = 0x534B0096;

// All labels share id_label (0) because none is addressed. Assign and clear buttons take
// id_assign_first or id_clear_first plus their column, and on_command subtracts the base back out.
enum ControlId : int {
    id_label = 0,
    id_player = 100,
    id_port = 101,
    id_keyboard = 102,
    id_device = 103,
    id_bindings = 104,
    id_name = 105,
    id_deadzone = 106,
    id_invert_x = 107,
    id_invert_y = 108,
    id_restore = 109,
    id_assign_first = 120,
    id_clear_first = 130,
    id_message = 140,
    id_status = 141,
    id_save = 150,
    id_cancel = 151,
};

// One child control: class, id, initial text, client-pixel rectangle and the styles added to
// WS_CHILD | WS_VISIBLE.
struct ChildControl {
    const wchar_t* window_class;
    int id;
    const wchar_t* text;
    int x, y, width, height;
    DWORD style;
};

// In creation order, which is also the Tab order.
constexpr ChildControl children[] = {
    {L"STATIC", id_label, L"Jugador", 16, 14, 70, 20, 0},
    {L"COMBOBOX", id_player, L"", 90, 10, 130, 150, WS_TABSTOP | CBS_DROPDOWNLIST},
    {L"STATIC", id_label, L"Mando", 240, 14, 55, 20, 0},
    {L"COMBOBOX", id_port, L"", 295, 10, 170, 160, WS_TABSTOP | CBS_DROPDOWNLIST},
    {L"BUTTON", id_keyboard, L"Compartir teclado", 490, 10, 180, 24, WS_TABSTOP | BS_AUTOCHECKBOX},
    {L"STATIC", id_label, L"Perfil", 16, 48, 70, 20, 0},
    {L"EDIT", id_name, L"", 90, 44, 210, 24, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL},
    {L"STATIC", id_label, L"Zona muerta % (0-50)", 320, 48, 145, 20, 0},
    {L"EDIT", id_deadzone, L"", 465, 44, 45, 24, WS_BORDER | WS_TABSTOP | ES_NUMBER},
    {L"BUTTON", id_invert_x, L"Invertir X", 530, 44, 90, 24, WS_TABSTOP | BS_AUTOCHECKBOX},
    {L"BUTTON", id_invert_y, L"Invertir Y", 635, 44, 90, 24, WS_TABSTOP | BS_AUTOCHECKBOX},
    {L"STATIC", id_label, L"Configurar", 16, 82, 74, 20, 0},
    {L"COMBOBOX", id_device, L"", 90, 78, 150, 100, WS_TABSTOP | CBS_DROPDOWNLIST},
    {L"STATIC", id_label, L"Elige una accion y pulsa una asignacion para reemplazarla.", 255, 82, 480, 20, 0},
    {L"LISTBOX", id_bindings, L"", 16, 112, 720, 286, WS_BORDER | WS_VSCROLL | WS_HSCROLL | WS_TABSTOP | LBS_NOTIFY},
    {L"BUTTON", id_assign_first + 0, L"Asignar", 16, 408, 166, 30, WS_TABSTOP},
    {L"BUTTON", id_clear_first + 0, L"Borrar", 186, 408, 62, 30, WS_TABSTOP},
    {L"BUTTON", id_assign_first + 1, L"Asignar", 256, 408, 166, 30, WS_TABSTOP},
    {L"BUTTON", id_clear_first + 1, L"Borrar", 426, 408, 62, 30, WS_TABSTOP},
    {L"BUTTON", id_assign_first + 2, L"Asignar", 496, 408, 166, 30, WS_TABSTOP},
    {L"BUTTON", id_clear_first + 2, L"Borrar", 666, 408, 62, 30, WS_TABSTOP},
    {L"STATIC", id_status, L"", 16, 450, 720, 62, 0},
    {L"STATIC", id_message, L"", 16, 520, 720, 38, 0},
    {L"BUTTON", id_restore, L"Restaurar jugador", 16, 566, 160, 32, WS_TABSTOP},
    {L"BUTTON", id_save, L"Guardar y cerrar", 440, 566, 150, 32, WS_TABSTOP | BS_DEFPUSHBUTTON},
    {L"BUTTON", id_cancel, L"Cancelar", 605, 566, 130, 32, WS_TABSTOP},
};

// Disabled while a capture runs ("Cancelar" stays enabled).
constexpr int locked_during_capture[] = {
    id_player,    id_port,      id_keyboard,          id_device,           id_bindings,
    id_name,      id_deadzone,  id_invert_x,          id_invert_y,         id_restore,
    id_save,      id_assign_first, id_assign_first + 1, id_assign_first + 2, id_clear_first,
    id_clear_first + 1, id_clear_first + 2,
};

// The single working copy behind the one mapper window; show_mapper refills it each time the
// window opens.
MapperModel model;
// The window that show_mapper disabled; it is enabled again however the
// mapper ends.
HWND disabled_owner = nullptr;
// Called with each message before it is handled; set only through mapper_test::set_message_hook.
mapper_test::MessageHook message_hook = nullptr;

// The mapper window as recorded in state, null while none is open; every control lookup goes
// through it.
HWND panel_window() { return static_cast<HWND>(state::panel()); }
HWND item(int id) { return GetDlgItem(panel_window(), id); }

void set_text(int id, const std::wstring& text) { SetWindowTextW(item(id), text.c_str()); }
bool checked(int id) { return IsDlgButtonChecked(panel_window(), id) == BST_CHECKED; }
void set_checked(int id, bool on) { CheckDlgButton(panel_window(), id, on ? BST_CHECKED : BST_UNCHECKED); }
// Returns -1 (CB_ERR) when nothing is selected.
int selection(int id) { return static_cast<int>(SendMessageW(item(id), CB_GETCURSEL, 0, 0)); }
void select(int id, int index) { SendMessageW(item(id), CB_SETCURSEL, static_cast<WPARAM>(index), 0); }
void add_item(int id, const std::wstring& text) {
    SendMessageW(item(id), CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

// Buffers of 128 and 20 characters truncate longer texts; create_children limits the name edit to
// 64 characters.
ProfileFields read_fields() {
    wchar_t name[128] = {};
    wchar_t deadzone[20] = {};
    GetWindowTextW(item(id_name), name, 128);
    GetWindowTextW(item(id_deadzone), deadzone, 20);
    return ProfileFields{name, deadzone, checked(id_invert_x), checked(id_invert_y)};
}

void warn_fields() {
    MessageBoxW(panel_window(), mapper_text::fields_refused, L"Controles", MB_ICONWARNING | MB_OK);
}

// The profile fields into the working copy, or the warning box.
bool read_player_fields() {
    if (model.read_player_fields(read_fields())) {
        return true;
    }
    warn_fields();
    return false;
}

// Rebuilds the list while keeping its selection. LB_GETCURSEL returns -1 with no selection; cast
// to unsigned it exceeds action_count, so one comparison sends both no selection and out-of-range
// rows to row 0. The three assign buttons then show the selected action's bindings.
void refresh_bindings() {
    HWND list = item(id_bindings);
    const auto current = static_cast<unsigned>(SendMessageW(list, LB_GETCURSEL, 0, 0));
    const int keep = current < static_cast<unsigned>(input::action_count) ? static_cast<int>(current) : 0;
    SendMessageW(list, LB_RESETCONTENT, 0, 0);
    for (const std::wstring& row : model.binding_rows()) {
        SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row.c_str()));
    }
    SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(keep), 0);
    const auto names = model.binding_texts(keep);
    for (int k = 0; k < input::bindings_per_action; ++k) {
        set_text(id_assign_first + k, names[static_cast<std::size_t>(k)]);
    }
}

// The port combo index is slot+1 because item 0 is "Ninguno", so slot -1 selects it.
void refresh_player() {
    const input::PlayerConfig& p = model.draft()[static_cast<std::size_t>(model.player())];
    select(id_player, model.player());
    select(id_port, p.slot + 1);
    set_checked(id_keyboard, p.keyboard);
    set_text(id_name, widen(p.name));
    SetDlgItemInt(panel_window(), id_deadzone, static_cast<UINT>(p.deadzone), FALSE);
    set_checked(id_invert_x, p.invert_x);
    set_checked(id_invert_y, p.invert_y);
    refresh_bindings();
}

// Cancelar is not in the list, so a capture can always be cancelled.
void lock_for_capture(bool locked) {
    for (int id : locked_during_capture) {
        EnableWindow(item(id), locked ? FALSE : TRUE);
    }
}

// Ends the capture in the model, unlocks the controls, shows the message and rebuilds the list so
// a new binding appears.
void capture_stop(const wchar_t* message) {
    model.stop_capture();
    lock_for_capture(false);
    set_text(id_message, message);
    refresh_bindings();
}

// A listbox with no selection gives -1, which start_capture clamps to action 0.
void capture_start(int column) {
    const int action = static_cast<int>(SendMessageW(item(id_bindings), LB_GETCURSEL, 0, 0));
    model.start_capture(column, action, std::chrono::steady_clock::now());
    lock_for_capture(true);
    set_text(id_message, mapper_text::capture_started);
}

// Rewrites pad-port items 1..4 whose text changed.
void refresh_port_items(const std::array<std::wstring, input::port_count>& texts) {
    // Only changed items are deleted and reinserted, and after any rewrite the selection is set
    // again from the player's slot. An item longer than 255 characters is never read, so it
    // compares unequal and is rewritten on every tick.
    HWND list = item(id_port);
    bool changed = false;
    for (int k = 1; k <= input::port_count; ++k) {
        const std::wstring& text = texts[static_cast<std::size_t>(k - 1)];
        wchar_t shown[256] = {};
        const LRESULT length = SendMessageW(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(k), 0);
        if (length >= 0 && length < 256) {
            SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(k), reinterpret_cast<LPARAM>(shown));
        }
        if (text == shown) {
            continue;
        }
        SendMessageW(list, CB_DELETESTRING, static_cast<WPARAM>(k), 0);
        SendMessageW(list, CB_INSERTSTRING, static_cast<WPARAM>(k), reinterpret_cast<LPARAM>(text.c_str()));
        changed = true;
    }
    if (changed) {
        select(id_port, model.draft()[static_cast<std::size_t>(model.player())].slot + 1);
    }
}

// Runs every 30 ms: calls poll(), feeds the model the device state and the current field values,
// then shows its status, the port texts and any end of capture.
void timer() {
    poll();
    state::DeviceState devices = state::device_state();
    TickInput in;
    in.raw = devices.raw;
    in.keys = devices.keys;
    in.names = std::move(devices.names);
    BOOL converted = FALSE;
    // Read as unsigned. converted is false for an empty or non-numeric field, which leaves
    // in.deadzone unset so the model keeps its stored deadzone. The edit accepts two digits, so up
    // to 99, and the model takes only values up to 50.
    const UINT deadzone = GetDlgItemInt(panel_window(), id_deadzone, &converted, FALSE);
    if (converted) {
        in.deadzone = deadzone;
    }
    in.invert_x = checked(id_invert_x);
    in.invert_y = checked(id_invert_y);
    in.now = std::chrono::steady_clock::now();
    const TickResult shown = model.tick(in);
    set_text(id_status, shown.status);
    refresh_port_items(shown.port_items);
    if (shown.capture_end) {
        capture_stop(shown.capture_end);
    }
}

// Creates the children from the table in Tab order, each with the stock GUI font, then fills the
// combos. The port combo gets "Ninguno" as item 0 before "Mando 1" onward, matching slot+1.
void create_children(HWND window) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    const auto font = reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT));
    for (const ChildControl& c : children) {
        HWND child = CreateWindowExW(0, c.window_class, c.text, WS_CHILD | WS_VISIBLE | c.style, c.x, c.y, c.width,
                                     c.height, window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)), instance,
                                     nullptr);
        SendMessageW(child, WM_SETFONT, font, TRUE);
    }
    for (int p = 1; p <= input::player_count; ++p) add_item(id_player, L"Jugador " + std::to_wstring(p));
    add_item(id_port, L"Ninguno");
    for (int p = 1; p <= input::port_count; ++p) add_item(id_port, L"Mando " + std::to_wstring(p));
    // The drop-down list is 560 pixels wide, wider than the combo, so long device names fit.
    SendMessageW(item(id_port), CB_SETDROPPEDWIDTH, 560, 0);
    SendMessageW(item(id_name), EM_SETLIMITTEXT, 64, 0);
    SendMessageW(item(id_deadzone), EM_SETLIMITTEXT, 2, 0);
    add_item(id_device, L"Mando");
    add_item(id_device, L"Teclado");
    select(id_device, 0);
    // Rows wider than the list can be scrolled horizontally up to 1100 pixels.
    SendMessageW(item(id_bindings), LB_SETHORIZONTALEXTENT, 1100, 0);
}

// The panel is recorded in state before the children exist, because item() and every refresh find
// controls through state::panel(). A load warning, if there is one, replaces the welcome text.
LRESULT on_create(HWND window) {
    state::set_panel(window);
    create_children(window);
    refresh_player();
    const std::string& warning = state::load_warning();
    set_text(id_message, warning.empty() ? std::wstring(mapper_text::welcome) : widen(warning));
    // Starts the 30 ms tick that drives the status and the capture.
    SetTimer(window, tick_timer, tick_period_ms, nullptr);
    SetFocus(item(id_player));
    return 0;
}

// Runs however the window ends, also after an exception on its way out.
void on_destroy(HWND window) {
    // The timer stops first so no tick runs against a closing window. Both the window disabled by
    // show_mapper and the current owner window are enabled again, and the first of them still
    // alive is brought to the front, owner preferred.
    KillTimer(window, tick_timer);
    if (state::panel() == window) {
        state::set_panel(nullptr);
    }
    HWND owner = static_cast<HWND>(state::owner_window());
    // exchange clears disabled_owner, so a second run of on_destroy finds nothing left to
    // re-enable there.
    HWND disabled = std::exchange(disabled_owner, nullptr);
    for (HWND w : {disabled, owner}) {
        if (w != nullptr && IsWindow(w)) {
            EnableWindow(w, TRUE);
        }
    }
    HWND front = owner != nullptr && IsWindow(owner) ? owner : disabled;
    if (front != nullptr && IsWindow(front)) {
        SetForegroundWindow(front);
    }
    // Ends the editing session that show_mapper began with begin_editing.
    state::end_editing();
}

// Refused fields or a failed save show a message box and keep the window open. On success the
// working copy becomes the live config and the load warning is cleared before the window is
// destroyed.
void save_and_close() {
    if (!read_player_fields()) {
        return;
    }
    std::string error;
    if (!model.save(state::config_path(), error)) {
        MessageBoxW(panel_window(), widen(error).c_str(), L"No se pudo guardar", MB_ICONERROR | MB_OK);
        return;
    }
    state::apply_config(model.draft());
    state::clear_load_warning();
    std::cout << "[Controls] Saved controls.json; player profiles applied.\n" << std::flush;
    DestroyWindow(panel_window());
}

void on_command(int id, int notification) {
    // IDCANCEL is handled like Cancelar. During a capture both only stop the capture; otherwise
    // they close the window.
    if (id == id_cancel || id == IDCANCEL) {
        if (model.capturing()) {
            capture_stop(mapper_text::capture_cancelled);
        } else {
            DestroyWindow(panel_window());
        }
        return;
    }
    const bool clicked = notification == BN_CLICKED;
    // The fields typed for the current player are validated and stored before switching; if they
    // are refused, the combo goes back to the current player.
    if (id == id_player && notification == CBN_SELCHANGE) {
        if (model.select_player(selection(id_player), read_fields())) {
            refresh_player();
        } else {
            warn_fields();
            select(id_player, model.player());
        }
    } else if (id == id_port && notification == CBN_SELCHANGE) {
        model.assign_port(selection(id_port));
        set_text(id_message, mapper_text::port_changed);
    } else if (id == id_keyboard && clicked) {
        model.set_keyboard(checked(id_keyboard));
    } else if (id == id_device && notification == CBN_SELCHANGE) {
        model.select_device(selection(id_device));
        refresh_bindings();
    } else if (id == id_bindings && notification == LBN_SELCHANGE) {
        refresh_bindings();
    } else if (id >= id_assign_first && id < id_assign_first + input::bindings_per_action && clicked) {
        if (read_player_fields()) {
            capture_start(id - id_assign_first);
        }
    } else if (id >= id_clear_first && id < id_clear_first + input::bindings_per_action && clicked) {
        // Same unsigned test as refresh_bindings: no selection (-1) clears nothing.
        const auto row = static_cast<unsigned>(SendMessageW(item(id_bindings), LB_GETCURSEL, 0, 0));
        if (row < static_cast<unsigned>(input::action_count)) {
            model.clear_binding(static_cast<int>(row), id - id_clear_first);
        }
        refresh_bindings();
    } else if (id == id_restore && clicked) {
        model.restore_player();
        refresh_player();
        set_text(id_message, mapper_text::restored);
    } else if (id == id_save && clicked) {
        save_and_close();
    }
}

// DM_GETDEFID is answered so the dialog manager in IsDialogMessageW has a default button for
// Enter.
LRESULT handle_panel_message(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
    case WM_CREATE:
        return on_create(window);
    case WM_DESTROY:
        on_destroy(window);
        return 0;
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    case WM_TIMER:
        timer();
        return 0;
    case DM_GETDEFID:
        return default_button_answer;
    case WM_COMMAND:
        on_command(LOWORD(w), HIWORD(w));
        return 0;
    default:
        return DefWindowProcW(window, message, w, l);
    }
}

void report_fault(const char* what) {
    std::cerr << "[Controls] Mapper window error: " << what << std::endl;
}

// No exception leaves the window procedure: the system's dispatcher above
// it cannot carry one. A failed creation refuses the window; a failed
// destruction still gives the game its window and controls back.
LRESULT CALLBACK panel_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    // The hook runs inside the try, so a throwing hook is reported like any other fault.
    try {
        if (message_hook) {
            message_hook(message);
        }
        return handle_panel_message(window, message, w, l);
    } catch (const std::exception& e) {
        report_fault(e.what());
    } catch (...) {
        report_fault("unknown exception");
    }
    // on_destroy runs again after a failed WM_DESTROY so the owner window and state are still
    // given back; a fault there is only reported.
    if (message == WM_DESTROY) {
        try {
            on_destroy(window);
        } catch (...) {
            report_fault("the mapper could not hand the controls back");
        }
    }
    // Returning -1 from WM_CREATE makes CreateWindowExW fail, which show_mapper handles by
    // cancelling editing.
    return message == WM_CREATE ? -1 : 0;
}

// Synchronously hands a key message to the game window, if one is set.
void send_to_game_window(const MSG& msg) {
    if (HWND owner = static_cast<HWND>(state::owner_window())) {
        SendMessageA(owner, msg.message, msg.wParam, msg.lParam);
    }
}

// Keys the mapper handles itself; true means consumed. Escape cancels a capture or closes the
// window. F7 closes only on a fresh press, since lParam bit 30 marks auto-repeat, so a held F7
// does not close it on repeats. F11 and Alt+Enter (bit 29) go to the game window.
bool route_key(MSG& msg) {
    constexpr LPARAM repeat_flag = LPARAM(1) << 30;
    constexpr LPARAM alt_flag = LPARAM(1) << 29;
    HWND panel = panel_window();
    switch (msg.wParam) {
    case VK_ESCAPE:
        if (model.capturing()) {
            capture_stop(mapper_text::capture_cancelled);
        } else {
            DestroyWindow(panel);
        }
        return true;
    case VK_F7:
        if ((msg.lParam & repeat_flag) == 0) {
            DestroyWindow(panel);
        }
        return true;
    case VK_F11:
        send_to_game_window(msg);
        return true;
    case VK_RETURN:
        if ((msg.lParam & alt_flag) != 0) {
            send_to_game_window(msg);
            return true;
        }
        return false;
    default:
        return false;
    }
}

// The panel is laid out in fixed pixels with the stock GUI font, so it is
// made DPI-unaware: on a high-DPI monitor Windows scales it as a whole, while
// the rest of the program (the game window) is per-monitor DPI-aware. The
// window and its controls take the awareness of the thread while they are
// created. Before Windows 10 1607 every window is scaled that way already.
class DpiUnawareCreation {
public:
    // SetThreadDpiAwarenessContext is looked up at run time; where it is absent nothing changes,
    // and the destructor has nothing to restore.
    DpiUnawareCreation() {
        if (set_context() != nullptr) previous_ = set_context()(DPI_AWARENESS_CONTEXT_UNAWARE);
    }
    // Restores the thread's previous awareness, so the object must live until CreateWindowExW
    // returns.
    ~DpiUnawareCreation() {
        if (previous_ != nullptr) set_context()(previous_);
    }
    DpiUnawareCreation(const DpiUnawareCreation&) = delete;
    DpiUnawareCreation& operator=(const DpiUnawareCreation&) = delete;

private:
    using SetContextFn = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
    static SetContextFn set_context() {
        static const auto function = reinterpret_cast<SetContextFn>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetThreadDpiAwarenessContext")));
        return function;
    }
    DPI_AWARENESS_CONTEXT previous_ = nullptr;
};

// During a capture these keyboard messages are reported as consumed, so keys pressed for a binding
// reach no control.
bool is_key_message(UINT message) {
    return message == WM_KEYDOWN || message == WM_KEYUP || message == WM_CHAR || message == WM_SYSKEYDOWN ||
           message == WM_SYSKEYUP;
}

} // namespace

// A second call only brings the open window forward. The model is filled before creation because
// WM_CREATE reads it. The owner is disabled only after the window exists, and it is remembered so
// on_destroy enables it again.
void show_mapper(WindowHandle owner_handle) {
    HWND owner = static_cast<HWND>(owner_handle);
    if (HWND open = panel_window()) {
        SetForegroundWindow(open);
        return;
    }
    model.open(state::begin_editing());

    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = panel_proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    wc.lpszClassName = class_name;
    RegisterClassW(&wc); // already registered by an earlier opening: fine
    const DpiUnawareCreation unaware;
    RECT outer{0, 0, client_width, client_height};
    AdjustWindowRectEx(&outer, window_style, FALSE, window_ex_style);
    HWND window = CreateWindowExW(window_ex_style, class_name, window_title, window_style, CW_USEDEFAULT,
                                  CW_USEDEFAULT, outer.right - outer.left, outer.bottom - outer.top, owner, nullptr,
                                  instance, nullptr);
    // Creation failed, including a refused WM_CREATE, so the editing session begun above is
    // cancelled.
    if (window == nullptr) {
        state::cancel_editing();
        std::cerr << "[Controls] Could not create mapper window.\n" << std::flush;
        return;
    }
    if (owner != nullptr) {
        EnableWindow(owner, FALSE);
        disabled_owner = owner;
    }
    ShowWindow(window, SW_SHOW);
    SetForegroundWindow(window);
}

// DestroyWindow runs on_destroy, which gives the game window back.
void close_mapper() {
    if (HWND open = panel_window()) {
        DestroyWindow(open);
    }
}

// Filters the message loop's messages while the mapper is open; true means the message was
// consumed. Keys routed by route_key come first, so Escape and F7 work during a capture. A capture
// then swallows other keys, and IsDialogMessageW handles Tab and Enter. A thrown exception also
// counts as consumed.
bool handle_message(MSG& msg) {
    HWND panel = panel_window();
    if (panel == nullptr) {
        return false;
    }
    try {
        if ((msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN) && route_key(msg)) {
            return true;
        }
        if (model.capturing() && is_key_message(msg.message)) {
            return true;
        }
        return IsDialogMessageW(panel, &msg) != 0;
    } catch (const std::exception& e) {
        report_fault(e.what());
    } catch (...) {
        report_fault("unknown exception");
    }
    return true;
}

namespace mapper_test {
void set_message_hook(MessageHook hook) { message_hook = hook; }
} // namespace mapper_test

} // namespace krvl::controls
