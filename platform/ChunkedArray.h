#pragma once
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/IndexIterator.h"
#include "platform/LargeMemory.h"

namespace velmora {

// An indexable array that grows a chunk at a time: growing never moves or copies the items
// already in it, so its peak is its size (plus one partly filled chunk), not twice its size.
// Chunks of nearly 2 MiB or more are held in huge pages (LargeMemory.h).
template <class T, size_t kChunk = 4096>
class ChunkedArray {
public:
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
        if (size_ % kChunk == 0) {
            chunks_.emplace_back();
            chunks_.back().reserve(kChunk);
        }
        chunks_.back().push_back(std::move(value));
        ++size_;
    }
    void clear() {
        chunks_.clear();
        size_ = 0;
    }

    using iterator = IndexIterator<ChunkedArray, T>;
    using const_iterator = IndexIterator<const ChunkedArray, const T>;
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size_}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

private:
    std::vector<LargeVector<T>> chunks_;
    size_t size_ = 0;
};

// Short strings (file names) stored one after another in large blocks and named by a 32-bit
// offset. Each is kept with a terminating NUL and nothing else, so it can be passed to the system
// as is; a name cannot hold a NUL itself.
class NameArena {
public:
    static constexpr size_t kBlock = kHugePage;
    static constexpr size_t kMaxName = 0xFFFF;

    // The offset of the stored copy; nothing when the name is too long, holds a NUL or the arena
    // is full.
    std::optional<uint32_t> add(std::string_view name) {
        const size_t need = name.size() + 1;
        if (name.size() > kMaxName || name.find('\0') != std::string_view::npos) return std::nullopt;
        if (blocks_.empty() || blocks_.back().size() + need > kBlock) {
            if (blocks_.size() >= (uint64_t(1) << 32) / kBlock) return std::nullopt;
            blocks_.emplace_back();
            blocks_.back().reserve(kBlock);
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

private:
    std::vector<LargeVector<char>> blocks_;
};

} // namespace velmora
