// The modal open-file dialog for the user's ROM image.

#include "host/rom_loader.hpp"

#include <windows.h>
#include <commdlg.h>

#include <cwchar>

namespace krvl {

bool rom_dialog_available() { return true; }

std::filesystem::path choose_rom_file() {
    // The buffer receives the chosen path; it starts as all zeros, so no initial file name is
    // proposed.
    std::wstring buffer(32768, L'\0');
    // Pairs of description and pattern, ended by an empty pair.
    static const wchar_t filter[] = L"ROM de Nintendo 64 (*.z64;*.v64;*.n64)\0*.z64;*.v64;*.n64\0"
                                    L"Todos los archivos\0*.*\0";
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = nullptr;
    dialog.lpstrFilter = filter;
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = buffer.data();
    dialog.nMaxFile = static_cast<DWORD>(buffer.size());
    dialog.lpstrTitle = L"Seleccionar ROM propia de Karvelo USA v0";
    // The dialog accepts only an existing file in an existing folder, and OFN_NOCHANGEDIR keeps
    // the process's current directory unchanged, so relative paths used elsewhere still resolve as
    // before.
    dialog.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    // Cancelling or any dialog failure gives an empty path.
    if (!GetOpenFileNameW(&dialog)) {
        return {};
    }
    // Cut at the first null, so the path carries none of the buffer's trailing zeros.
    buffer.resize(std::wcslen(buffer.c_str()));
    return std::filesystem::path(buffer);
}

} // namespace krvl

namespace krvl {

// Converts the UTF-8 text in two calls; if the conversion fails, the box shows an empty message.
void show_rom_error(std::string_view text) {
    std::wstring wide;
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n > 0) {
        wide.resize(static_cast<std::size_t>(n));
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    }
    MessageBoxW(nullptr, wide.c_str(), L"Karvelo - ROM", MB_OK | MB_ICONERROR);
}

} // namespace krvl
