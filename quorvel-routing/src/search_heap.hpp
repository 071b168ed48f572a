#pragma once
// The priority queue of the library's searches (graph-file A* and the in-memory graph's A*):
// a binary heap over a vector, with stale entries skipped by the caller rather than decreased.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quorvel_routing::search_heap {

inline constexpr std::size_t kInitialCapacity = 4096;

template <class Entry, class Less>
struct Heap {
    std::vector<Entry> items;
    Less less;  // "lower priority than"
    Heap() { items.reserve(kInitialCapacity); }
    [[nodiscard]] bool empty() const { return items.empty(); }
    [[nodiscard]] const Entry& top() const { return items.front(); }
    void push(const Entry& e) {
        items.push_back(e);
        std::push_heap(items.begin(), items.end(), less);
    }
    Entry pop() {
        std::pop_heap(items.begin(), items.end(), less);
        Entry e = items.back();
        items.pop_back();
        return e;
    }
};

}  // namespace quorvel_routing::search_heap
