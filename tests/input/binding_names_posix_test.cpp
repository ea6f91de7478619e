// Key names of our own on Linux.
#include "krvl/controls/controls.hpp"

#include <gtest/gtest.h>

namespace {

// Kind 3 is a keyboard key: named keys get Spanish names, letters and digits their own character,
// and a code with no name gets "Tecla" plus its decimal value.
TEST(BindingNamePosix, KeyNames) {
    using krvl::controls::binding_name;
    EXPECT_EQ(binding_name({3, 0x25, 0}), L"Flecha izquierda");
    EXPECT_EQ(binding_name({3, 0x64, 0}), L"Num 4");
    EXPECT_EQ(binding_name({3, 'X', 0}), L"X");
    EXPECT_EQ(binding_name({3, '4', 0}), L"4");
    EXPECT_EQ(binding_name({3, 0x20, 0}), L"Espacio");
    EXPECT_EQ(binding_name({3, 0xA2, 0}), L"Ctrl izq.");
    EXPECT_EQ(binding_name({3, 0x7C, 0}), L"F13");
    EXPECT_EQ(binding_name({3, 0x07, 0}), L"Tecla 7");
}

} // namespace
