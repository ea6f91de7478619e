#include <windows.h>

#include <algorithm>
#include <string>

#include "durable_file_platform.hpp"

namespace krvl::durable::platform {

namespace {

std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }

bool write_all(HANDLE file, std::span<const std::byte> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file, bytes.data() + done, piece, &written, nullptr)) {
            return false;
        }
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        done += written;
    }
    return true;
}

// A read-only file can never be replaced: the attribute is cleared first.
void make_writable(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
        !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    }
}

} // namespace

bool write_flushed(const std::filesystem::path& path, std::span<const std::byte> bytes, Failure& failure) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        failure = Failure{Step::create, last_error()};
        return false;
    }
    Step failed_step = Step::write;
    bool ok = write_all(file, bytes);
    if (ok) {
        failed_step = Step::sync;
        ok = FlushFileBuffers(file) != FALSE;
    }
    if (!ok) {
        failure = Failure{failed_step, last_error()};
        CloseHandle(file);
        DeleteFileW(path.c_str());
        return false;
    }
    if (!CloseHandle(file)) {
        failure = Failure{Step::close, last_error()};
        DeleteFileW(path.c_str());
        return false;
    }
    return true;
}

std::error_code sync_file(const std::filesystem::path& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    std::error_code error;
    if (!FlushFileBuffers(file)) {
        error = last_error();
    }
    CloseHandle(file);
    return error;
}

std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    make_writable(to);
    // Within one volume the move is a rename: the target names the old or the
    // new file, never a partial copy. The new file's data was flushed before
    // this call; write-through waits for the copy only when the move crosses
    // volumes, so for a rename it promises nothing more than that.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return last_error();
    }
    return {};
}

bool is_transient(const std::error_code& error) {
    if (error.category() != std::system_category()) {
        return false;
    }
    switch (error.value()) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_ACCESS_DENIED:
        return true;
    default:
        return false;
    }
}

std::string error_text(const std::error_code& error) {
    return "error " + std::to_string(static_cast<unsigned long>(error.value()));
}

unsigned long process_id() { return static_cast<unsigned long>(GetCurrentProcessId()); }

} // namespace krvl::durable::platform
