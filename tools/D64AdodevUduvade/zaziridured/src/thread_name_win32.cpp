#include <windows.h>

#include <string>

#include "zaziridured/ultra.hpp"

namespace zaziridured {

void set_native_thread_name(const std::string& name) {
    // SetThreadDescription exists from Windows 10 1607 on and is missing from
    // the mingw import libraries, so it is looked up at run time.
    using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const SetThreadDescriptionFn set_description = [] {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        return kernel ? reinterpret_cast<SetThreadDescriptionFn>(
                            reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
                      : nullptr;
    }();
    if (set_description == nullptr) {
        return;
    }
    std::wstring wide;
    for (unsigned char c : name) {
        wide.push_back(static_cast<wchar_t>(c));
    }
    set_description(GetCurrentThread(), wide.c_str());
}

} // namespace zaziridured
