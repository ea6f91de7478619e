// The run-time shader compiler comes from the system folder only: a
// d3dcompiler_47.dll beside the program (the build plants one beside this
// test) is never loaded.
#include <gtest/gtest.h>

#include <windows.h>

#include <cwctype>
#include <filesystem>
#include <string>

#include "gpu/shader_compiler_win32.hpp"

namespace {

std::wstring lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

std::filesystem::path module_path(HMODULE module) {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(module, path, MAX_PATH);
    return path;
}

TEST(ShaderCompilerWin32, OnlyTheSystemCopyIsLoaded) {
    const std::filesystem::path planted = module_path(nullptr).parent_path() / L"d3dcompiler_47.dll";
    ASSERT_TRUE(std::filesystem::exists(planted)) << "the build did not plant its stand-in";
    wchar_t system[MAX_PATH] = {};
    ASSERT_NE(GetSystemDirectoryW(system, MAX_PATH), 0u);

    HMODULE compiler = krvl::gpu::load_shader_compiler();
    EXPECT_EQ(GetModuleHandleW(planted.c_str()), nullptr) << "the planted copy was loaded";
    if (compiler == nullptr) GTEST_SKIP() << "this system has no d3dcompiler_47.dll";
    EXPECT_EQ(lower(module_path(compiler).parent_path().wstring()), lower(system));
    EXPECT_NE(GetProcAddress(compiler, "D3DCompile"), nullptr);
    FreeLibrary(compiler);
}

} // namespace
