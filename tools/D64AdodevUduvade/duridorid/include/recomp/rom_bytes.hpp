#pragma once
// The byte array that holds a cartridge image, from the host's read of the
// file to the ROM store. Sizing it leaves the new bytes uninitialised: the
// image is read straight into it, so clearing 12 MiB first would be wasted
// work. Every other way of filling it (copies, ranges, values) is as usual.

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace recomp {

template <class T>
struct UninitializedAllocator : std::allocator<T> {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };

    UninitializedAllocator() noexcept = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}

    // Default construction (resize, sized construction): no value written.
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        std::construct_at(p, std::forward<Args>(args)...);
    }
};

using RomBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

} // namespace recomp
