// The queue's index: for each packet what finding and decoding it needs, in
// 24 bytes (PacketNode, packet_queue.h), in slabs of 4096 entries that never move (growth copies nothing
// and allocates no node per packet). Layout of an entry:
//
//   bytes  0..7   pts (AV_NOPTS_VALUE as it came)
//   bytes  8..15  where the payload is: bits 63..62 its source (payloads.h),
//                 bit 61 "has extras", bits 60..16 its offset in the source
//                 (45 bits), bits 15..0 its payload check (check.h)
//   bytes 16..19  bits 31..27 the packet's flags (AV_PKT_FLAG_KEY, CORRUPT,
//                 DISCARD, TRUSTED, DISPOSABLE), bits 26..0 its payload size
//   bytes 20..23  its duration, when it fits 32 bits
//
// What few packets have (side data such as an encoder delay, a dts other than
// the pts, a duration beyond 32 bits, a stream other than the first packet's)
// goes to a table of extras, found by the packet's number; an MP3 has two.
// 8 bytes of the 32 a packet may cost are left for what a later need adds.
//
// Ownership: the index owns the side data of its packets (moved out of the
// appended packet) and frees it in clear().
//
// Threads and locks: not thread-safe; the queue guards it with its lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "queue/packet_queue.h"
#include "queue/payload/payloads.h"

struct AVPacket;
struct AVPacketSideData;

namespace tonedeck::payload {

using IndexEntry = PacketNode;
static_assert(sizeof(IndexEntry) == 24, "an index entry is 24 bytes");

class PacketIndex {
public:
    static constexpr int kSlabEntries = 4096;
    static constexpr uint32_t kMaxPayloadBytes = (uint32_t{1} << 27) - 1;

    PacketIndex();
    ~PacketIndex();
    PacketIndex(const PacketIndex &) = delete;
    PacketIndex &operator=(const PacketIndex &) = delete;

    // Adds PKT, whose payload is at PLACE, and takes its side data. false
    // (nothing added, the side data left with PKT) when out of memory or for a
    // payload of more than kMaxPayloadBytes.
    bool append(AVPacket *pkt, const Place &place);
    int count() const { return count_; }

    const IndexEntry *at(int index) const { return &entry(index); }
    int64_t pts(int index) const { return entry(index).pts; }
    uint32_t size_bytes(int index) const { return entry(index).size_flags & kMaxPayloadBytes; }
    Place place(int index) const;
    // Packet INDEX into PKT: every field but the payload (data null, buf
    // null), the side data borrowed from the index. pos is the payload's
    // place in the input's own file, or -1.
    void fill(int index, AVPacket *pkt) const;

    // The smallest index whose payload and all before it add up to at least
    // OFFSET (0 for 0); -1 when all of them add up to less.
    int find_offset(int64_t offset) const;
    // The largest index whose pts is at or before PTS (0 when all start
    // later); -1 when the index is empty, -3 when the timestamps cannot be
    // searched (a packet without one, or one before its predecessor's).
    int find_pts(int64_t pts) const;

    // Frees the entries before INDEX in whole slabs (an input with no end
    // keeps a window of them): the first entry held after it, which every
    // caller keeps to; entries before it are gone, and a search finds none
    // of them.
    int drop_before(int index);
    int first_held() const { return first_held_; }

    // Bytes the index takes: its slabs and its extras.
    size_t memory_bytes() const;
    // Empties the index, freeing the side data.
    void clear();

private:
    struct Extras {
        int index;
        int stream_index;
        int64_t dts;
        int64_t duration;
        AVPacketSideData *side_data;
        int side_data_elems;
    };

    // A slab: its entries, and the payload bytes before each group of
    // kGroupEntries of them, so that a lookup by offset walks one group.
    static constexpr int kGroupEntries = 64;
    struct Slab {
        IndexEntry entries[kSlabEntries];
        int64_t group_start_bytes[kSlabEntries / kGroupEntries];
    };

    const IndexEntry &entry(int index) const {
        return slabs_[static_cast<size_t>(index / kSlabEntries)]->entries[index % kSlabEntries];
    }
    int64_t group_start(int group) const {
        const int per_slab = kSlabEntries / kGroupEntries;
        return slabs_[static_cast<size_t>(group / per_slab)]->group_start_bytes[group % per_slab];
    }
    const Extras *extras_of(int index) const;

    std::vector<std::unique_ptr<Slab>> slabs_;
    int64_t total_bytes_ = 0;
    bool pts_ordered_ = true;
    std::deque<Extras> extras_;  // in packet order
    int count_ = 0;
    int first_held_ = 0;  // a slab's first; the slabs before it are freed
    size_t slabs_held_ = 0;
    int stream_index_ = 0;  // the first packet's
};

}  // namespace tonedeck::payload
