#pragma once
// Running out of memory for real: limit_address_space lets this process take
// only `spare` bytes of address space beyond what it holds now
// (RLIMIT_AS). The limit binds every thread and is not lifted again, so call
// it only in a child process (a death test's statement).

#include <sys/resource.h>

#include <cstdio>

namespace krvl_test {

// A sanitizer's runtime maps memory of its own while the process runs (the
// allocator's regions, shadow memory), which a tight limit refuses: tests that
// need the limit skip under these builds. GCC names the sanitizers through
// the macros, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitizer_maps_memory = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool sanitizer_maps_memory = true;
#else
inline constexpr bool sanitizer_maps_memory = false;
#endif
#else
inline constexpr bool sanitizer_maps_memory = false;
#endif

// The address space this process holds now, in bytes.
inline rlim_t address_space_in_use() {
    unsigned long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    constexpr rlim_t page_bytes = 4096;
    return static_cast<rlim_t>(pages) * page_bytes;
}

// True when the limit was set.
inline bool limit_address_space(rlim_t spare) {
    const rlim_t limit = address_space_in_use() + spare;
    const rlimit address_space{limit, limit};
    return setrlimit(RLIMIT_AS, &address_space) == 0;
}

} // namespace krvl_test
