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

namespace quorvel_routing::search_heap {

// A 4-ary heap for the route searches: half the depth of a binary heap, and a node's four
// children lie side by side in memory. Entries of equal priority leave in no particular order.
template <class Entry, class Less>
struct QuadHeap {
    std::vector<Entry> items;
    Less less;  // "lower priority than"

    [[nodiscard]] bool empty() const { return items.empty(); }
    [[nodiscard]] const Entry& top() const { return items.front(); }
    void clear() { items.clear(); }

    void push(const Entry& e) {
        std::size_t i = items.size();
        items.push_back(e);
        while (i > 0) {
            const std::size_t parent = (i - 1) / 4;
            if (!less(items[parent], e)) break;
            items[i] = items[parent];
            i = parent;
        }
        items[i] = e;
    }

    Entry pop() {
        const Entry first = items.front();
        const Entry last = items.back();
        items.pop_back();
        const std::size_t n = items.size();
        if (n == 0) return first;
        std::size_t i = 0;
        while (true) {
            const std::size_t child = 4 * i + 1;
            if (child >= n) break;
            std::size_t best = child;
            const std::size_t stop = std::min(child + 4, n);
            for (std::size_t k = child + 1; k < stop; ++k)
                if (less(items[best], items[k])) best = k;
            if (!less(last, items[best])) break;
            items[i] = items[best];
            i = best;
        }
        items[i] = last;
        return first;
    }
};

}  // namespace quorvel_routing::search_heap
