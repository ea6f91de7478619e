/*
 * Windows versions of the file helpers. write_flushed creates or truncates the file with no
 * sharing, writes it in chunks, flushes it to disk and closes it. On any failure it deletes the
 * file and fills error with a Spanish message plus the GetLastError code. replace moves one path
 * over another with write-through, remove_file deletes only an existing non-directory, and
 * process_id returns the current process id.
 */
#include "file_io.hpp"

#include <windows.h>

namespace krvl::input::file_io {

namespace {

std::string last_error_text() { return "error " + std::to_string(static_cast<unsigned long>(GetLastError())); }

} // namespace

bool write_flushed(const std::filesystem::path& path, std::string_view data, std::string& error) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = "No se pudo crear " + path.filename().string() + ": " + last_error_text();
        return false;
    }
    const char* p = data.data();
    std::size_t left = data.size();
    bool ok = true;
    while (ok && left > 0) {
        // WriteFile takes a DWORD count, so at most 0x10000000 bytes go per call: 0x10000005 bytes
        // are written as 0x10000000, then 5.
        const DWORD chunk = left > 0x10000000u ? 0x10000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(h, p, chunk, &written, nullptr) || written == 0) {
            ok = false;
            break;
        }
        p += written;
        left -= written;
    }
    if (ok && !FlushFileBuffers(h)) {
        ok = false;
    }
    if (!ok) {
        error = "No se pudo escribir " + path.filename().string() + ": " + last_error_text();
    }
    // The handle is closed on every path; a close failure is reported only when nothing failed
    // before, so the first error is kept.
    if (!CloseHandle(h) && ok) {
        error = "No se pudo cerrar " + path.filename().string() + ": " + last_error_text();
        ok = false;
    }
    if (!ok) {
        DeleteFileW(path.c_str());
    }
    return ok;
}

bool replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

void remove_file(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW(path.c_str());
    }
}

unsigned long process_id() { return static_cast<unsigned long>(GetCurrentProcessId()); }

} // namespace krvl::input::file_io
