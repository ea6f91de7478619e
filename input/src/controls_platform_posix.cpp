// Linux side: the game window delivers its key events; names of our own.
#include "controls_platform.hpp"

#include <atomic>

namespace krvl::controls::platform {

namespace {

// Filled by key_event and read by read_keyboard; atomics let events and reads come from different
// threads.
std::array<std::atomic<bool>, 256> key_down{};
// Starts true, so keys count before any focus event arrives.
std::atomic<bool> has_focus{true};

struct KeyName {
    int vk;
    const wchar_t* name;
};

// Names for keys that key_name does not build from ranges; it searches this table linearly.
constexpr KeyName key_names[] = {
    {0x08, L"Retroceso"},     {0x09, L"Tab"},             {0x0D, L"Intro"},
    {0x10, L"Mayus"},         {0x11, L"Ctrl"},            {0x12, L"Alt"},
    {0x13, L"Pausa"},         {0x14, L"Bloq Mayus"},      {0x1B, L"Esc"},
    {0x20, L"Espacio"},       {0x21, L"Re Pag"},          {0x22, L"Av Pag"},
    {0x23, L"Fin"},           {0x24, L"Inicio"},          {0x25, L"Flecha izquierda"},
    {0x26, L"Flecha arriba"}, {0x27, L"Flecha derecha"},  {0x28, L"Flecha abajo"},
    {0x2C, L"Impr Pant"},     {0x2D, L"Insert"},          {0x2E, L"Supr"},
    {0x5B, L"Windows izq."},  {0x5C, L"Windows der."},    {0x6A, L"Num *"},
    {0x6B, L"Num +"},         {0x6D, L"Num -"},           {0x6E, L"Num ."},
    {0x6F, L"Num /"},         {0x90, L"Bloq Num"},        {0x91, L"Bloq Despl"},
    {0xA0, L"Mayus izq."},    {0xA1, L"Mayus der."},      {0xA2, L"Ctrl izq."},
    {0xA3, L"Ctrl der."},     {0xA4, L"Alt izq."},        {0xA5, L"Alt der."},
    {0xBA, L";"},             {0xBB, L"+"},               {0xBC, L","},
    {0xBD, L"-"},             {0xBE, L"."},               {0xBF, L"/"},
    {0xC0, L"`"},             {0xDB, L"["},               {0xDC, L"\\"},
    {0xDD, L"]"},             {0xDE, L"'"},               {0xE2, L"<"},
};

} // namespace

void read_keyboard(WindowHandle owner, WindowHandle panel, input::KeyboardState& keys) {
    keys.fill(false);
    // Key events arrive only while the game window has the focus; without a
    // registered game window no key counts.
    if ((!owner && !panel) || !has_focus.load()) {
        return;
    }
    // Relaxed loads: each key is read on its own, with no ordering between keys.
    for (std::size_t v = 0; v < keys.size(); ++v) {
        keys[v] = key_down[v].load(std::memory_order_relaxed);
    }
    // The generic Shift, Ctrl and Alt codes follow either side, as on Windows.
    keys[0x10] = keys[0x10] || keys[0xA0] || keys[0xA1];
    keys[0x11] = keys[0x11] || keys[0xA2] || keys[0xA3];
    keys[0x12] = keys[0x12] || keys[0xA4] || keys[0xA5];
}

void key_event(int virtual_key, bool down) {
    // Codes outside 1 to 255 are dropped.
    if (virtual_key > 0 && virtual_key < 256) {
        key_down[static_cast<std::size_t>(virtual_key)].store(down, std::memory_order_relaxed);
    }
}

void focus_event(bool focused) {
    has_focus.store(focused);
    // Losing focus releases every key, since release events may not arrive while the window is
    // unfocused.
    if (!focused) {
        for (auto& k : key_down) {
            k.store(false, std::memory_order_relaxed);
        }
    }
}

std::wstring key_name(int vk) {
    // Digits and capital letters are their own names.
    if ((vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z')) {
        return std::wstring(1, static_cast<wchar_t>(vk));
    }
    // 0x60 to 0x69 become "Num 0" to "Num 9".
    if (vk >= 0x60 && vk <= 0x69) {
        return L"Num " + std::to_wstring(vk - 0x60);
    }
    if (vk >= 0x70 && vk <= 0x87) {
        // 0x70 gives F1 and 0x87 gives F24.
        return L"F" + std::to_wstring(vk - 0x6F);
    }
    for (const KeyName& k : key_names) {
        if (k.vk == vk) {
            return k.name;
        }
    }
    // An empty name means the key has no name on this side.
    return {};
}

void destroy_window(WindowHandle) {
    // There is no mapper window on this platform.
}

} // namespace krvl::controls::platform
