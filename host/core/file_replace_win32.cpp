// Complete, flushed file replacement with a temporary file and a
// write-through replacing move.

#include "host/file_replace.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace krvl {

bool replace_file_contents(const std::filesystem::path& file, std::span<const std::byte> bytes) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temp = file;
    // The process id plus this shared counter keep temporary names distinct across calls and
    // processes.
    temp += L".tmp" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(counter++);
    // Share mode 0 denies other opens of the temporary file while it is written. CREATE_ALWAYS
    // truncates any leftover file of the same name.
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        // WriteFile takes a DWORD length, so the data goes out in pieces of at most 1 << 30 bytes.
        // A 3 GiB span takes three calls.
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        // Requiring written > 0 turns a zero-byte write into failure, which ends the loop.
        ok = WriteFile(h, bytes.data() + done, piece, &written, nullptr) && written > 0;
        done += written;
    }
    // Flushing before the move keeps the target from naming unwritten data.
    ok = ok && FlushFileBuffers(h);
    ok = CloseHandle(h) && ok;
    // REPLACE_EXISTING lets the move overwrite the target. WRITE_THROUGH makes the call return
    // only after the move is flushed.
    ok = ok && MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    // On failure only the temporary file is deleted, and the target keeps its old contents.
    if (!ok) DeleteFileW(temp.c_str());
    return ok;
}

} // namespace krvl
