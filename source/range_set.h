// Byte ranges [begin, end) of a resource, merged, with the number of bytes
// they cover. Not thread-safe; its owner guards it.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <iterator>
#include <map>

namespace soundmill {

class RangeSet {
public:
    void add(int64_t begin, int64_t end) {
        if (end <= begin) return;
        auto it = ranges_.upper_bound(begin);
        if (it != ranges_.begin() && std::prev(it)->second >= begin) --it;
        // Every range that touches [begin, end) merges into it.
        while (it != ranges_.end() && it->first <= end) {
            begin = std::min(begin, it->first);
            end = std::max(end, it->second);
            covered_bytes_ -= it->second - it->first;
            it = ranges_.erase(it);
        }
        ranges_[begin] = end;
        covered_bytes_ += end - begin;
    }
    bool covers(int64_t begin, int64_t end) const {
        auto it = ranges_.upper_bound(begin);
        if (it == ranges_.begin()) return false;
        --it;
        return it->first <= begin && it->second >= end;
    }
    // The end of the range that holds byte POS, or POS when none does.
    int64_t end_at(int64_t pos) const {
        auto it = ranges_.upper_bound(pos);
        if (it == ranges_.begin()) return pos;
        --it;
        return it->second > pos ? it->second : pos;
    }
    // The start of the first range that begins after POS, or -1.
    int64_t next_begin_after(int64_t pos) const {
        auto it = ranges_.upper_bound(pos);
        return it == ranges_.end() ? -1 : it->first;
    }
    int64_t covered_bytes() const { return covered_bytes_; }
    void clear() {
        ranges_.clear();
        covered_bytes_ = 0;
    }

private:
    std::map<int64_t, int64_t> ranges_;
    int64_t covered_bytes_ = 0;
};

}  // namespace soundmill
