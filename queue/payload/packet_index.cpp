/*
 * Packs each appended packet's fields into a fixed-size entry and rebuilds the packet from it on
 * request. append() also keeps the running byte total, a start total per group and whether the
 * timestamps ascend, which the two searches rely on. Entries are added at the end and dropped from
 * the front in whole slabs, so packet numbers never shift. An index below first_held() must not be
 * passed to the accessors, since its slab pointer is null.
 */
#include "queue/payload/packet_index.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <new>

namespace tonedeck::payload {

namespace {

constexpr int kSourceShift = 62;
constexpr uint64_t kExtrasBit = uint64_t{1} << 61;
constexpr int kOffsetShift = 16;
constexpr int kFlagShift = 27;
constexpr int kKeptFlags = 0x1f;  // KEY, CORRUPT, DISCARD, TRUSTED, DISPOSABLE

// The array goes last because it holds the pointers to the data blocks.
void free_side_data(AVPacketSideData **side_data, int elems) {
    for (int i = 0; i < elems; i++) av_freep(&(*side_data)[i].data);
    av_freep(side_data);
}

}  // namespace

PacketIndex::PacketIndex() = default;
PacketIndex::~PacketIndex() { clear(); }

bool PacketIndex::append(AVPacket *pkt, const Place &place) {
    // A larger size would run into the flag bits and a larger offset into the extras bit. Tested
    // before anything changes, so a refused packet is left as it was.
    if (pkt->size < 0 || static_cast<uint32_t>(pkt->size) > kMaxPayloadBytes || place.offset > kMaxPlaceOffset)
        return false;
    if (count_ == 0) stream_index_ = pkt->stream_index;
    // The duration is compared with its own 32-bit cut: 2^32 + 5 is cut to 5, differs, and so goes
    // to the extras.
    const bool extras = pkt->side_data_elems > 0 || pkt->dts != pkt->pts || pkt->duration != static_cast<int32_t>(pkt->duration) ||
                        pkt->stream_index != stream_index_ || (pkt->flags & ~kKeptFlags) != 0;
    // The size test matters after an append that added a slab and then failed on the extras:
    // count_ has not moved, and the retry uses the slab already there.
    if (count_ % kSlabEntries == 0 && static_cast<size_t>(count_ / kSlabEntries) == slabs_.size()) {
        try {
            slabs_.push_back(std::unique_ptr<Slab>(new Slab));
        } catch (const std::bad_alloc &) {
            return false;
        }
        slabs_held_++;
    }
    if (extras) {
        try {
            extras_.push_back(Extras{count_, pkt->stream_index, pkt->dts, pkt->duration, pkt->side_data, pkt->side_data_elems});
        } catch (const std::bad_alloc &) {
            return false;
        }
        // Cleared only once the extras hold the pointer; before that a failure must leave the side
        // data with the caller, and afterwards two owners would free it twice.
        pkt->side_data = nullptr;
        pkt->side_data_elems = 0;
    }
    Slab &slab = *slabs_[static_cast<size_t>(count_ / kSlabEntries)];
    // Must run before this packet's size is added, as the group start counts only the bytes before
    // it. Packet 4160 opens group 1 of slab 1: (4160 % 4096) / 64 = 1.
    if (count_ % kGroupEntries == 0) slab.group_start_bytes[(count_ % kSlabEntries) / kGroupEntries] = total_bytes_;
    IndexEntry &e = slab.entries[count_ % kSlabEntries];
    e.pts = pkt->pts;
    e.place = (static_cast<uint64_t>(place.source) << kSourceShift) | (extras ? kExtrasBit : 0) |
              (place.offset << kOffsetShift) | place.check;
    e.size_flags = (static_cast<uint32_t>(pkt->flags & kKeptFlags) << kFlagShift) | static_cast<uint32_t>(pkt->size);
    e.duration = static_cast<int32_t>(pkt->duration);
    // Stays false until clear(), even if later timestamps ascend. Equal timestamps keep the order.
    if (pkt->pts == AV_NOPTS_VALUE || (count_ > 0 && pkt->pts < pts(count_ - 1))) pts_ordered_ = false;
    total_bytes_ += pkt->size;
    count_++;
    return true;
}

Place PacketIndex::place(int index) const {
    const uint64_t p = entry(index).place;
    // The mask clears bits 63 to 61, so the shift leaves the offset alone.
    return Place{static_cast<Source>(p >> kSourceShift), (p & ~(uint64_t{7} << 61)) >> kOffsetShift,
                 static_cast<uint16_t>(p & 0xffff)};
}

const PacketIndex::Extras *PacketIndex::extras_of(int index) const {
    if ((entry(index).place & kExtrasBit) == 0) return nullptr;
    // append() adds extras with rising packet numbers and drop_before() removes them from the
    // front, so the table stays sorted.
    auto it = std::lower_bound(extras_.begin(), extras_.end(), index,
                               [](const Extras &x, int i) { return x.index < i; });
    return it != extras_.end() && it->index == index ? &*it : nullptr;
}

void PacketIndex::fill(int index, AVPacket *pkt) const {
    const IndexEntry &e = entry(index);
    const Place where = place(index);
    pkt->buf = nullptr;
    pkt->data = nullptr;
    pkt->size = static_cast<int>(e.size_flags & kMaxPayloadBytes);
    pkt->pts = e.pts;
    pkt->dts = e.pts;
    pkt->duration = e.duration;
    pkt->flags = static_cast<int>(e.size_flags >> kFlagShift);
    pkt->pos = where.source == Source::kOrigin ? static_cast<int64_t>(where.offset) : -1;
    pkt->stream_index = stream_index_;
    pkt->side_data = nullptr;
    pkt->side_data_elems = 0;
    // Overrides the defaults set above. The side data still belongs to the index: detach it before
    // av_packet_unref(), which would free it.
    if (const Extras *x = extras_of(index)) {
        pkt->dts = x->dts;
        pkt->duration = x->duration;
        pkt->stream_index = x->stream_index;
        pkt->side_data = x->side_data;
        pkt->side_data_elems = x->side_data_elems;
    }
}

int PacketIndex::find_offset(int64_t offset) const {
    if (count_ == first_held_ || offset > total_bytes_) return -1;
    if (offset <= 0) return first_held_ == 0 ? 0 : -1;
    // Reached by an entry that is gone.
    if (offset <= group_start(first_held_ / kGroupEntries)) return -1;
    // The last group that starts before the offset holds the packet that
    // reaches it (its start is below the offset, the next one's is not).
    int lo = first_held_ / kGroupEntries, hi = (count_ - 1) / kGroupEntries;
    while (lo < hi) {
        // Rounded up, so that lo = mid always advances when two groups are left.
        const int mid = lo + (hi - lo + 1) / 2;
        if (group_start(mid) < offset)
            lo = mid;
        else
            hi = mid - 1;
    }
    // With packets of 400 bytes, offset 30000 lies in group 1, which starts at 25600; adding sizes
    // from packet 64 on reaches 30000 at packet 74.
    int64_t sum = group_start(lo);
    for (int i = lo * kGroupEntries; i < count_; i++) {
        sum += size_bytes(i);
        if (sum >= offset) return i;
    }
    return -1;
}

// For timestamps 0, 10, 10, 20 and a target of 15 this gives 2, the last of the equal ones. When
// every held packet is later, lo never moves and the first held one is returned.
int PacketIndex::find_pts(int64_t target) const {
    if (count_ == first_held_) return -1;
    if (!pts_ordered_) return -3;
    int lo = first_held_, hi = count_ - 1;
    while (lo < hi) {
        const int mid = lo + (hi - lo + 1) / 2;
        if (pts(mid) <= target)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// With 20000 packets, an index of 9000 rounds down to 8192 and frees slabs 0 and 1. The last
// packet's slab stays, which append() needs to compare timestamps with its predecessor.
int PacketIndex::drop_before(int index) {
    index = std::min(index, count_);
    // Whole slabs only, and never the one appends go to.
    const int first = std::min(index / kSlabEntries, (count_ - 1) / kSlabEntries) * kSlabEntries;
    if (first <= first_held_) return first_held_;
    for (int slab = first_held_ / kSlabEntries; slab < first / kSlabEntries; slab++) {
        slabs_[static_cast<size_t>(slab)].reset();
        slabs_held_--;
    }
    while (!extras_.empty() && extras_.front().index < first) {
        free_side_data(&extras_.front().side_data, extras_.front().side_data_elems);
        extras_.pop_front();
    }
    first_held_ = first;
    return first_held_;
}

// Counts neither the side data blocks nor the slab pointers.
size_t PacketIndex::memory_bytes() const {
    return slabs_held_ * sizeof(Slab) + extras_.size() * sizeof(Extras);
}

// The extras hold raw pointers, so their side data is freed before the table is emptied. The index
// can be filled again afterwards, numbering from 0.
void PacketIndex::clear() {
    for (Extras &x : extras_) free_side_data(&x.side_data, x.side_data_elems);
    extras_.clear();
    slabs_.clear();
    slabs_.shrink_to_fit();
    slabs_held_ = 0;
    first_held_ = 0;
    total_bytes_ = 0;
    pts_ordered_ = true;
    count_ = 0;
    stream_index_ = 0;
}

}  // namespace tonedeck::payload
