#pragma once
#include <cstddef>
#include <unordered_set>
#include <utility>
#include <vector>

namespace velmora {

// Brings `rows` to `target`, rows told apart by `key(row)`, in the steps a list view can follow
// without losing its place: the rows whose key is gone are removed, new rows inserted where the
// target has them, and kept rows whose value differs (`same` says false) replaced in place. Each
// step calls the matching hooks of `view` around the change, with row numbers as they stand at
// that moment:
//     view.removing(first, last) … view.removed()
//     view.inserting(first, last) … view.inserted()
//     view.changed(first, last)                   (after the change)
// When the kept rows come in another order, or keys repeat, it answers false and changes nothing:
// the caller resets instead.
template <class Row, class KeyOf, class Same, class View>
bool syncRows(std::vector<Row>& rows, const std::vector<Row>& target, KeyOf key, Same same, View& view) {
    using Key = std::decay_t<decltype(key(target.front()))>;
    std::unordered_set<Key> wanted, present;
    for (const auto& row : target)
        if (!wanted.insert(key(row)).second) return false;
    for (const auto& row : rows)
        if (!present.insert(key(row)).second) return false;
    // The kept rows must already stand in the target's order.
    {
        size_t t = 0;
        for (const auto& row : rows) {
            if (!wanted.count(key(row))) continue;
            while (t < target.size() && !present.count(key(target[t]))) ++t;
            if (t == target.size() || !(key(target[t]) == key(row))) return false;
            ++t;
        }
    }
    // Removals, back to front in runs.
    for (size_t end = rows.size(); end > 0;) {
        if (wanted.count(key(rows[end - 1]))) {
            --end;
            continue;
        }
        size_t first = end - 1;
        while (first > 0 && !wanted.count(key(rows[first - 1]))) --first;
        view.removing(first, end - 1);
        rows.erase(rows.begin() + std::ptrdiff_t(first), rows.begin() + std::ptrdiff_t(end));
        view.removed();
        end = first;
    }
    // Insertions in runs, and replacements, front to back.
    for (size_t i = 0; i < target.size();) {
        if (i < rows.size() && key(rows[i]) == key(target[i])) {
            if (!same(rows[i], target[i])) {
                rows[i] = target[i];
                view.changed(i, i);
            }
            ++i;
            continue;
        }
        size_t last = i;
        while (last + 1 < target.size() && !present.count(key(target[last + 1]))) ++last;
        view.inserting(i, last);
        rows.insert(rows.begin() + std::ptrdiff_t(i), target.begin() + std::ptrdiff_t(i),
                    target.begin() + std::ptrdiff_t(last + 1));
        view.inserted();
        i = last + 1;
    }
    return true;
}

} // namespace velmora
