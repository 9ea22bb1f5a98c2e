#pragma once
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora {

// Memory for large arrays. A block of nearly 2 MiB or more is mapped on its own, in whole huge pages
// of 2 MiB, aligned, and offered transparent huge pages: filling it takes one page fault per 2 MiB
// instead of one per 4 KiB (each costs microseconds, many more under some hypervisors). Smaller
// blocks come from the heap. A block's last huge page may be used only in part: it wastes less
// than 2 MiB.
void* allocateLarge(size_t bytes);
void releaseLarge(void* block, size_t bytes) noexcept;
inline constexpr size_t kHugePage = size_t(2) << 20;
// The size from which blocks are mapped on their own.
inline constexpr size_t kLargeBlock = kHugePage - kHugePage / 16;

// Offers transparent huge pages to the whole huge pages that lie inside a block from elsewhere
// (e.g. a vector's reserved storage): a hint, as for large blocks.
void adviseHugePages(const void* block, size_t bytes) noexcept;

// Touches every page of a block so that later writes take no page fault: for memory made ready by
// one thread ahead of others' need.
void populateLarge(void* block, size_t bytes) noexcept;

template <class T>
struct LargeAllocator {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    using value_type = T;
    LargeAllocator() = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n > size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocateLarge(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { releaseLarge(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const LargeAllocator<U>&) const noexcept {
        return true;
    }
};

// As LargeAllocator, but the items resize() adds are left unwritten, for an array whose owner fills
// it in place (several threads side by side, or a reader straight from a file): no page is
// touched before its items are written.
template <class T>
struct UnfilledAllocator : LargeAllocator<T> {
    using value_type = T;
    UnfilledAllocator() = default;
    template <class U>
    UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
    template <class U>
    struct rebind {
        using other = UnfilledAllocator<U>;
    };
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) > 0) ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

struct Unfilled {};

// LargeVector<T, Unfilled>: with UnfilledAllocator.
template <class T, class Mode = void>
using LargeVector =
    std::vector<T, std::conditional_t<std::is_same_v<Mode, Unfilled>, UnfilledAllocator<T>, LargeAllocator<T>>>;

} // namespace velmora
