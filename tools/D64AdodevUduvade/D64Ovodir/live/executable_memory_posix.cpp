/*
 * POSIX side of the dual view: one memfd file is mapped MAP_SHARED twice, read-write and
 * read-execute, so bytes written through one view appear in the other. Failures report the call's
 * name and strerror(errno), and leave both views null. The file descriptor is closed on every
 * path.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "executable_memory.hpp"

namespace D64Ovodir::live {

namespace {

std::string system_failure(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

} // namespace

// An anonymous memory file mapped twice.
DualView reserve_dual_view(size_t size, std::string& failure) {
    const int file = memfd_create("krvl-live-code", MFD_CLOEXEC);
    if (file < 0) {
        failure = system_failure("memfd_create");
        return {};
    }
    DualView views;
    // Sizing the file is needed first, since mapped pages past the file's end cannot be used.
    if (ftruncate(file, static_cast<off_t>(size)) != 0) {
        failure = system_failure("ftruncate");
    } else if (void* writable = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
               writable == MAP_FAILED) {
        failure = system_failure("mmap of the writable view");
    } else if (void* executable = mmap(nullptr, size, PROT_READ | PROT_EXEC, MAP_SHARED, file, 0);
               executable == MAP_FAILED) {
        failure = system_failure("mmap of the executable view");
        // Only the writable view is undone here; on the earlier failures nothing was mapped.
        munmap(writable, size);
    } else {
        views = {static_cast<uint8_t*>(writable), static_cast<uint8_t*>(executable)};
    }
    close(file); // the mappings keep the memory
    return views;
}

void release_dual_view(const DualView& views, size_t size) {
    munmap(views.writable, size);
    munmap(views.executable, size);
}

bool flush_instruction_cache(uint8_t* code, size_t size) {
    __builtin___clear_cache(reinterpret_cast<char*>(code), reinterpret_cast<char*>(code + size));
    // There is nothing here to report as failed, so this always succeeds.
    return true;
}

} // namespace D64Ovodir::live
