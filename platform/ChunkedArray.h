#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/IndexIterator.h"
#include "platform/LargeMemory.h"

namespace velmora {

namespace detail {
// The block stocked ahead when there is one, else a new one with room for `n` items.
template <class V>
V nextBlock(V& stock, size_t n) {
    if (stock.capacity() >= n) return std::exchange(stock, V{});
    V fresh;
    fresh.reserve(n);
    return fresh;
}
// A block with room for `n` items whose pages are touched.
template <class V>
V blockMadeAhead(size_t n) {
    V block;
    block.reserve(n);
    populateLarge(block.data(), n * sizeof(typename V::value_type));
    return block;
}
} // namespace detail

// An indexable array that grows a chunk at a time: growing never moves or copies the items
// already in it, so its peak is its size (plus one partly filled chunk), not twice its size.
// Chunks of nearly 2 MiB or more are held in huge pages (LargeMemory.h).
template <class T, size_t kChunk = 4096>
class ChunkedArray {
public:
    static constexpr size_t kChunkItems = kChunk;
    ChunkedArray() = default;
    explicit ChunkedArray(size_t count) {
        for (size_t i = 0; i < count; ++i) push_back(T{});
    }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return chunks_[i / kChunk][i % kChunk]; }
    const T& operator[](size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
    const T& at(size_t i) const {
        if (i >= size_) throw std::out_of_range("ChunkedArray::at");
        return (*this)[i];
    }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[size_ - 1]; }
    const T& back() const { return (*this)[size_ - 1]; }

    void push_back(T value) {
        if (size_ % kChunk == 0) chunks_.push_back(detail::nextBlock(stock_, kChunk));
        chunks_.back().push_back(std::move(value));
        ++size_;
    }
    void clear() {
        chunks_.clear();
        stock_ = {};
        size_ = 0;
    }

    // Room made ahead of need: a chunk whose pages are touched, made by a thread that holds no
    // lock while others fill the array under one, and handed in with stock(). The array starts
    // the chunk when its last one is full, so no page fault stalls a push_back.
    static LargeVector<T> makeChunk() { return detail::blockMadeAhead<LargeVector<T>>(kChunk); }
    void stock(LargeVector<T> chunk) {
        if (chunk.empty() && chunk.capacity() >= kChunk) stock_ = std::move(chunk);
    }
    bool stocked() const { return stock_.capacity() >= kChunk; }
    // Gives back room made ahead that was not needed.
    void unstock() { stock_ = {}; }
    // Items that fit before a new chunk is started.
    size_t room() const { return chunks_.size() * kChunk - size_; }

    using iterator = IndexIterator<ChunkedArray, T>;
    using const_iterator = IndexIterator<const ChunkedArray, const T>;
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size_}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

private:
    std::vector<LargeVector<T>> chunks_;
    LargeVector<T> stock_;
    size_t size_ = 0;
};

// Short strings (file names) stored one after another in large blocks and named by a 32-bit
// offset. Each is kept with a terminating NUL and nothing else, so it can be passed to the system
// as is; a name cannot hold a NUL itself.
class NameArena {
public:
    static constexpr size_t kBlock = kHugePage;
    static constexpr size_t kMaxName = 0xFFFF;
    static constexpr size_t kMaxBlocks = (uint64_t(1) << 32) / kBlock;

    NameArena() = default;
    // An arena that holds at most `blocks` blocks until setBlockLimit() raises it.
    explicit NameArena(size_t blocks) : limit_(std::min(blocks, kMaxBlocks)) {}
    void setBlockLimit(size_t blocks) { limit_ = std::min(blocks, kMaxBlocks); }

    // The offset of the stored copy; nothing when the name is too long, holds a NUL or the arena
    // is full.
    std::optional<uint32_t> add(std::string_view name) {
        const size_t need = name.size() + 1;
        if (name.size() > kMaxName || name.find('\0') != std::string_view::npos) return std::nullopt;
        if (blocks_.empty() || blocks_.back().size() + need > kBlock) {
            if (blocks_.size() >= limit_) return std::nullopt;
            blocks_.push_back(detail::nextBlock(stock_, kBlock));
        }
        auto& block = blocks_.back();
        const uint32_t offset = uint32_t((blocks_.size() - 1) * kBlock + block.size());
        block.insert(block.end(), name.begin(), name.end());
        block.push_back('\0');
        return offset;
    }
    std::string_view view(uint32_t offset) const { return c_str(offset); }
    const char* c_str(uint32_t offset) const { return blocks_[offset / kBlock].data() + offset % kBlock; }
    // Bytes held, for reports.
    size_t capacity() const { return blocks_.size() * kBlock; }

    // A block made ahead of need, as ChunkedArray::makeChunk().
    static LargeVector<char> makeBlock() { return detail::blockMadeAhead<LargeVector<char>>(kBlock); }
    void stock(LargeVector<char> block) {
        if (block.empty() && block.capacity() >= kBlock) stock_ = std::move(block);
    }
    bool stocked() const { return stock_.capacity() >= kBlock; }
    void unstock() { stock_ = {}; }
    // Bytes that fit before a new block is started.
    size_t room() const { return blocks_.empty() ? 0 : kBlock - blocks_.back().size(); }

private:
    std::vector<LargeVector<char>> blocks_;
    LargeVector<char> stock_;
    size_t limit_ = kMaxBlocks;
};

} // namespace velmora
