// Key names from the Windows keyboard layout.
#include "krvl/controls/controls.hpp"

#include <gtest/gtest.h>

namespace {

TEST(BindingNameWin32, ArrowKeyIsTheExtendedKey) {
    using krvl::controls::binding_name;
    const std::wstring left = binding_name({3, 0x25, 0});
    const std::wstring keypad4 = binding_name({3, 0x64, 0});
    EXPECT_FALSE(left.empty());
    EXPECT_NE(left, L"Tecla 37");
    EXPECT_NE(left, keypad4);
}

} // namespace
