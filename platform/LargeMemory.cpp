/*
 * Large blocks come from anonymous mappings aligned to huge pages, and smaller ones from malloc.
 * releaseLarge must get the same byte count that allocateLarge got, since from it alone it picks
 * free or munmap and recomputes the mapped length. populateLarge pre-faults a block's pages, and
 * adviseHugePages hints at an existing block.
 */
#include "platform/LargeMemory.h"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>

namespace velmora {

namespace {
// Rounds up to a multiple of 2 MiB with a mask, which works because kHugePage is a power of two: 3
// MiB becomes 4 MiB.
size_t mappedLength(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
} // namespace

void* allocateLarge(size_t bytes) {
    if (bytes < kLargeBlock) {
        // Zero bytes is asked for as one, so a null from malloc always means failure.
        if (void* p = std::malloc(bytes ? bytes : 1)) return p;
        throw std::bad_alloc();
    }
    const size_t length = mappedLength(bytes);
    // Mapped with a huge page to spare, then trimmed to an aligned start.
    void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = uintptr_t(raw);
    // The bytes before the aligned start are unmapped at the front, and the rest of the spare page
    // at the tail: kHugePage minus the front part. When raw is already aligned, the front is zero
    // and the whole spare page is unmapped at the tail.
    const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    if (const size_t tail = kHugePage - (aligned - start)) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE); // a hint; pages of 4 KiB otherwise
    return reinterpret_cast<void*>(aligned);
}

void releaseLarge(void* block, size_t bytes) noexcept {
    if (!block) return;
    if (bytes < kLargeBlock)
        std::free(block);
    else
        ::munmap(block, mappedLength(bytes));
}

void populateLarge(void* block, size_t bytes) noexcept {
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
    const uintptr_t page = 4096;
    // madvise needs a page-aligned address, so begin is rounded down to the start of its 4 KiB
    // page.
    const uintptr_t begin = uintptr_t(block) & ~(page - 1);
    const uintptr_t end = uintptr_t(block) + bytes;
    if (!block || !bytes || ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0) return;
    // Kernels before 5.14: a write to each page, of the byte already there, inside the block.
    for (uintptr_t at = uintptr_t(block); at < end; at = (at & ~(page - 1)) + page) {
        auto* p = reinterpret_cast<volatile char*>(at);
        *p = *p;
    }
}

void adviseHugePages(const void* block, size_t bytes) noexcept {
    const uintptr_t begin = (uintptr_t(block) + kHugePage - 1) & ~(kHugePage - 1);
    // Only whole huge pages inside the block are advised: begin is rounded up and end down, so a
    // block spanning no whole 2 MiB page gets no advice.
    const uintptr_t end = (uintptr_t(block) + bytes) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

} // namespace velmora
