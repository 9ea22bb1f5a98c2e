#pragma once
#include <cstddef>
#include <iterator>
#include <type_traits>

namespace velmora {

// A forward iterator over anything indexed by position: `(*owner)[i]` is the item. Item is const
// for a const owner.
template <class Owner, class Item>
class IndexIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::remove_const_t<Item>;
    using difference_type = std::ptrdiff_t;
    using pointer = Item*;
    using reference = Item&;
    IndexIterator() = default;
    IndexIterator(Owner* owner, size_t index) : owner_(owner), index_(index) {}
    reference operator*() const { return (*owner_)[index_]; }
    pointer operator->() const { return &(*owner_)[index_]; }
    IndexIterator& operator++() {
        ++index_;
        return *this;
    }
    IndexIterator operator++(int) { return {owner_, index_++}; }
    bool operator==(const IndexIterator& o) const { return index_ == o.index_; }

private:
    Owner* owner_ = nullptr;
    size_t index_ = 0;
};

} // namespace velmora
