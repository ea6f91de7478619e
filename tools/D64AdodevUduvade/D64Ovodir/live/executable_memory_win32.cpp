/*
 * Windows side of the dual view: a pagefile-backed, committed section is mapped twice, once
 * writable and once read-execute. Failures report the call's name and the GetLastError code, undo
 * what was mapped, and leave both views null.
 */
#include <windows.h>

#include "executable_memory.hpp"

namespace D64Ovodir::live {

namespace {

std::string system_failure(const char* call) {
    return std::string(call) + " failed with error " + std::to_string(GetLastError());
}

} // namespace

// A section of the paging file mapped twice.
DualView reserve_dual_view(size_t size, std::string& failure) {
    const auto size64 = static_cast<unsigned long long>(size);
    // The section allows execute-read-write so each view can ask for a subset. Its size is split
    // into high and low DWORDs, so 4 MiB gives 0 and 0x400000.
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_EXECUTE_READWRITE | SEC_COMMIT,
                                        static_cast<DWORD>(size64 >> 32), static_cast<DWORD>(size64), nullptr);
    if (section == nullptr) {
        failure = system_failure("CreateFileMappingW");
        return {};
    }
    void* writable = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, size);
    if (writable == nullptr) {
        failure = system_failure("MapViewOfFile of the writable view");
        CloseHandle(section);
        return {};
    }
    void* executable = MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_EXECUTE, 0, 0, size);
    if (executable == nullptr) {
        failure = system_failure("MapViewOfFile of the executable view");
        UnmapViewOfFile(writable);
        CloseHandle(section);
        return {};
    }
    CloseHandle(section); // the views keep the memory
    return {static_cast<uint8_t*>(writable), static_cast<uint8_t*>(executable)};
}

// The size is unused, since UnmapViewOfFile takes just the view's base address.
void release_dual_view(const DualView& views, size_t) {
    UnmapViewOfFile(views.writable);
    UnmapViewOfFile(views.executable);
}

bool flush_instruction_cache(uint8_t* code, size_t size) {
    // FlushInstructionCache returns nonzero on success.
    return FlushInstructionCache(GetCurrentProcess(), code, size) != 0;
}

} // namespace D64Ovodir::live
