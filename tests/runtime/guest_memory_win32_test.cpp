// The start routine's guest memory as Windows holds it: the whole 4 GiB is
// reserved address space, and only the usable 512 MiB is committed. Pages
// committed with no access still count against the system's commit limit,
// so committing all 4 GiB refuses the start on a machine with little memory
// and a small page file.
#include "recomp/guest_memory.hpp"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

TEST(GuestMemoryWin32, OnlyTheUsablePartIsCommitted) {
    using recomp::guest_memory_reserved_size;
    using recomp::guest_memory_usable_size;
    uint8_t* base = recomp::reserve_guest_memory();
    ASSERT_NE(base, nullptr);
    struct Probe {
        const char* where;
        uint64_t offset;
        DWORD state;
        DWORD protection; // 0: not compared (reserved pages have none)
        uint64_t region_end; // where the run of pages in the same state ends
    };
    const Probe probes[] = {
        {"first byte", 0, MEM_COMMIT, PAGE_READWRITE, guest_memory_usable_size},
        {"last usable byte", guest_memory_usable_size - 1, MEM_COMMIT, PAGE_READWRITE, guest_memory_usable_size},
        {"first byte past the usable part", guest_memory_usable_size, MEM_RESERVE, 0, guest_memory_reserved_size},
        {"last byte", guest_memory_reserved_size - 1, MEM_RESERVE, 0, guest_memory_reserved_size},
    };
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.where);
        MEMORY_BASIC_INFORMATION info{};
        ASSERT_EQ(VirtualQuery(base + p.offset, &info, sizeof info), sizeof info);
        EXPECT_EQ(info.AllocationBase, base);
        EXPECT_EQ(info.State, p.state);
        if (p.protection != 0) {
            EXPECT_EQ(info.Protect, p.protection);
        }
        const uint64_t region_start = static_cast<uint64_t>(static_cast<uint8_t*>(info.BaseAddress) - base);
        EXPECT_EQ(region_start + info.RegionSize, p.region_end);
    }
    // The usable part is zero-filled and writable to its last byte.
    EXPECT_EQ(base[guest_memory_usable_size - 1], 0);
    base[guest_memory_usable_size - 1] = 0x5A;
    EXPECT_EQ(base[guest_memory_usable_size - 1], 0x5A);
    EXPECT_TRUE(recomp::release_guest_memory(base));
}

} // namespace
