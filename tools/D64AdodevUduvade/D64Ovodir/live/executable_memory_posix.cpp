#include <sys/mman.h>
#include <unistd.h>

#include "executable_memory.hpp"

namespace D64Ovodir::live {

// An anonymous memory file mapped twice.
DualView reserve_dual_view(size_t size) {
    const int file = memfd_create("krvl-live-code", MFD_CLOEXEC);
    if (file < 0) {
        return {};
    }
    DualView views;
    if (ftruncate(file, static_cast<off_t>(size)) == 0) {
        void* writable = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
        void* executable = mmap(nullptr, size, PROT_READ | PROT_EXEC, MAP_SHARED, file, 0);
        if (writable != MAP_FAILED && executable != MAP_FAILED) {
            views = {static_cast<uint8_t*>(writable), static_cast<uint8_t*>(executable)};
        } else {
            if (writable != MAP_FAILED) munmap(writable, size);
            if (executable != MAP_FAILED) munmap(executable, size);
        }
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
    return true;
}

} // namespace D64Ovodir::live
