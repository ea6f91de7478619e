// Binding names, display text helpers and the scancode table.
#include "krvl/controls/controls.hpp"

#include <gtest/gtest.h>

using krvl::controls::binding_name;
using krvl::input::Binding;

namespace {

// Per the expected names, kind 0 is unassigned and kind 1 takes a single button bit, with any
// mixed or unknown bit giving "?". Kind 2 is a signed axis index whose sign is the direction; 0
// and ±7 give "?". Kind 4 shows its zero-based index plus one. Kind 5 shows the axis and sign and
// ignores the third field. Kind 6 numbers the hat by high nibble plus one and names the low
// nibble's direction, left blank for 0x03. Unknown kinds give "?".
TEST(BindingName, Table) {
    struct Case {
        Binding binding;
        const wchar_t* name;
    };
    const Case cases[] = {
        {{0, 0, 0}, L"Sin asignar"},
        {{1, 0x0001, 0}, L"Cruceta arriba"},
        {{1, 0x0002, 0}, L"Cruceta abajo"},
        {{1, 0x0004, 0}, L"Cruceta izquierda"},
        {{1, 0x0008, 0}, L"Cruceta derecha"},
        {{1, 0x0010, 0}, L"Start"},
        {{1, 0x0020, 0}, L"Back"},
        {{1, 0x0040, 0}, L"Click stick izq."},
        {{1, 0x0080, 0}, L"Click stick der."},
        {{1, 0x0100, 0}, L"LB"},
        {{1, 0x0200, 0}, L"RB"},
        {{1, 0x1000, 0}, L"A"},
        {{1, 0x2000, 0}, L"B"},
        {{1, 0x4000, 0}, L"X"},
        {{1, 0x8000, 0}, L"Y"},
        {{1, 0x0400, 0}, L"?"},
        {{1, 0x0003, 0}, L"?"},
        {{2, 6, 0}, L"RT +"},
        {{2, -4, 0}, L"Stick der. Y -"},
        {{2, 1, 0}, L"Stick izq. X +"},
        {{2, -2, 0}, L"Stick izq. Y -"},
        {{2, 3, 0}, L"Stick der. X +"},
        {{2, -5, 0}, L"LT -"},
        {{2, 0, 0}, L"?"},
        {{2, 7, 0}, L"?"},
        {{2, -7, 0}, L"?"},
        {{4, 0, 0}, L"Boton fisico 1"},
        {{4, 63, 0}, L"Boton fisico 64"},
        {{5, -3, 0}, L"Eje fisico 3 -"},
        {{5, 3, 0}, L"Eje fisico 3 +"},
        {{5, 16, -32768}, L"Eje fisico 16 +"},
        {{6, 0x12, 0}, L"Cruceta 2 derecha"},
        {{6, 0x01, 0}, L"Cruceta 1 arriba"},
        {{6, 0x34, 0}, L"Cruceta 4 abajo"},
        {{6, 0x08, 0}, L"Cruceta 1 izquierda"},
        {{6, 0x03, 0}, L"Cruceta 1 "},
        {{7, 1, 0}, L"?"},
        {{-1, 0, 0}, L"?"},
    };
    for (const Case& c : cases) {
        // Streaming kind and code identifies which case failed.
        EXPECT_EQ(binding_name(c.binding), c.name) << c.binding.kind << " " << c.binding.code;
    }
}

TEST(BindingName, KeyWithoutNameFallsBackToItsCode) {
    // 0xFF has no key behind it in any layout.
    EXPECT_EQ(binding_name({3, 0xFF, 0}), L"Tecla 255");
    // Code 0 also falls back to its number rather than to an empty name.
    EXPECT_EQ(binding_name({3, 0, 0}), L"Tecla 0");
    EXPECT_FALSE(binding_name({3, 'X', 0}).empty());
}

// Valid UTF-8, up to four-byte characters, converts directly.
TEST(Widen, ConvertsUtf8AndRefusesBrokenText) {
    using krvl::controls::widen;
    EXPECT_EQ(widen(""), L"");
    EXPECT_EQ(widen("Jugador 1"), L"Jugador 1");
    EXPECT_EQ(widen("Jos\xC3\xA9"), L"Jos\u00E9");
    EXPECT_EQ(widen("\xE2\x82\xAC"), L"\u20AC");
    const std::wstring emoji = widen("\xF0\x9F\x8E\xAE");
    EXPECT_EQ(emoji, std::wstring(L"\U0001F3AE"));
    // Each string is malformed in its own way; any malformed input replaces the whole result with
    // "Perfil", even after a valid prefix such as "ok".
    for (const char* bad : {"\xC3", "\xC3\x28", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF",
                            "ok\x80"}) {
        EXPECT_EQ(widen(bad), L"Perfil") << bad;
    }
}

TEST(Utf8Prefix, NeverCutsInsideACharacter) {
    using krvl::controls::utf8_prefix;
    // 119 ASCII bytes then a 3-byte character: a 120-byte cut falls inside it.
    const std::string name = std::string(119, 'a') + "\xE2\x82\xAC" + "tail";
    const std::string cut = utf8_prefix(name, 120);
    EXPECT_EQ(cut, std::string(119, 'a'));
    // The shortened prefix is still valid UTF-8, so widen does not fall back to "Perfil".
    EXPECT_NE(krvl::controls::widen(cut), L"Perfil");
    // A limit of 122 has room for all three bytes, so the character is kept whole.
    EXPECT_EQ(utf8_prefix(name, 122), std::string(119, 'a') + "\xE2\x82\xAC");
    EXPECT_EQ(utf8_prefix("short", 120), "short");
    // A four-byte character does not fit in three bytes, so nothing is kept; likewise a limit of 0
    // gives an empty string.
    EXPECT_EQ(utf8_prefix("\xF0\x9F\x8E\xAE", 3), "");
    EXPECT_EQ(utf8_prefix("ab", 0), "");
}

TEST(Scancodes, TranslateToVirtualKeys) {
    using krvl::controls::virtual_key_from_scancode;
    // Codes outside the table, such as 0 and 1000, translate to 0.
    const std::pair<int, int> cases[] = {
        {4, 'A'},    {29, 'Z'},   {30, '1'},   {38, '9'},   {39, '0'},   {40, 0x0D},  {41, 0x1B},
        {42, 0x08},  {43, 0x09},  {44, 0x20},  {57, 0x14},  {58, 0x70},  {69, 0x7B},  {79, 0x27},
        {80, 0x25},  {81, 0x28},  {82, 0x26},  {83, 0x90},  {89, 0x61},  {97, 0x69},  {98, 0x60},
        {224, 0xA2}, {225, 0xA0}, {228, 0xA3}, {229, 0xA1}, {230, 0xA5}, {0, 0},      {1000, 0},
    };
    for (auto [sc, vk] : cases) {
        EXPECT_EQ(virtual_key_from_scancode(sc), vk) << sc;
    }
}

} // namespace
