// A range of the track's packet cache: a stretch of the stream in demux
// order, read by one demuxer from one place. A track has at most two: its
// first range, which begins with the track and is packetqueue, and a moved
// range, which a seek past the first one asks the download thread for and
// which begins at the seek's target (player/move.cpp). A seek picks the
// range that holds its target (player/seek.cpp).
//
// Besides its queue a range knows the byte position of its packets, from
// where another range may meet it, and so its byte span; its sample span is
// its queue's (the first packet's timestamp to the end of the last). Two
// ranges meet by byte position: the packet at the same byte, the same one of
// those that start there (packets of one Ogg page share its position), with
// the same size, is the same packet of the same file, since every request
// after the first asks for that file only (If-Range).
//
// Ownership and lifetime: the track's (player/track.h). A moved range owns
// its queue; the first range's is the track's store's.
//
// Locks: the track's store lock for everything, as for its queue.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "queue/packet_queue.h"

struct AVPacket;

namespace tonedeck {

class CachedRange {
public:
    // A range with a queue of its own.
    CachedRange();
    // A range over QUEUE, which outlives it.
    explicit CachedRange(PacketQueue *queue);
    ~CachedRange();
    CachedRange(const CachedRange &) = delete;
    CachedRange &operator=(const CachedRange &) = delete;

    PacketQueue *queue() const { return queue_; }
    int packets() const { return queue_->nb_packet; }

    // After an append to the queue of a packet at byte POS (-1: unknown):
    // the range's first byte is noted, and POS kept when KEEP (the first
    // range keeps the positions only of the packets that can meet a moved
    // range). false when it could not be kept (no memory): the range then
    // meets no other.
    bool note(int64_t pos, bool keep);
    // The position of the range's first packet, -1 when not known.
    int64_t first_byte() const { return first_byte_; }
    // The position of the last packet kept, -1 when none is.
    int64_t last_kept_byte() const { return positions_.empty() ? -1 : positions_.back(); }

    // Where packet INDEX is: its byte position and which of the packets
    // that start there it is. nullopt when its position was not kept.
    struct Place {
        int64_t pos;
        int nth;
    };
    std::optional<Place> place_of(int index) const;
    // The index of the packet at PLACE whose payload is SIZE bytes, -1 when
    // the range holds none. PROBE is a packet to read fields into.
    int find(const Place &place, int size, AVPacket *probe) const;

    // The samples the range covers, by its timestamps: the first packet's
    // to the end of the last's. nullopt while it has no packet with one.
    struct SampleSpan {
        int64_t first;
        int64_t end;
    };
    std::optional<SampleSpan> sample_span(AVPacket *probe) const;

    // Forgets the positions (and the first byte), keeping the packets.
    void forget_positions();
    // Empties the range: packets, payloads and positions.
    void clear();

private:
    PacketQueue own_queue_ = {};
    PacketQueue *queue_;
    int64_t first_byte_ = -1;
    // The index in the queue of positions_[0], -1 before any is kept.
    int base_ = -1;
    std::vector<int64_t> positions_;
};

}  // namespace tonedeck
