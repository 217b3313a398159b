/*
 * Maps packets of a queue to the byte positions noted as they were appended, so that a packet of
 * one range can be looked up in another. place_of turns an index into a byte and a rank, and find
 * turns these back into an index. Both search by halves, so positions_ must ascend.
 */
#include "player/cached_range.h"

#include <algorithm>
#include <new>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

namespace tonedeck {

CachedRange::CachedRange() : queue_(&own_queue_) {}

CachedRange::CachedRange(PacketQueue *queue) : queue_(queue) {}

CachedRange::~CachedRange() {
    // A queue passed in is left alone here, though clear empties either kind.
    if (queue_ == &own_queue_) release_queue(&own_queue_);
}

bool CachedRange::note(int64_t pos, bool keep) {
    if (queue_->nb_packet == 1) first_byte_ = pos;
    if (!keep) return true;
    // Fixed at the first kept packet: kept at nb_packet 101, base_ is 100 and positions_[2]
    // belongs to packet 102. Later packets must therefore be kept without gaps.
    if (base_ < 0) base_ = queue_->nb_packet - 1;
    try {
        positions_.push_back(pos);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

std::optional<CachedRange::Place> CachedRange::place_of(int index) const {
    const int at = index - base_;
    if (base_ < 0 || at < 0 || static_cast<size_t>(at) >= positions_.size()) return std::nullopt;
    const int64_t pos = positions_[static_cast<size_t>(at)];
    if (pos < 0) return std::nullopt;
    const auto first = std::lower_bound(positions_.begin(), positions_.end(), pos);
    // With base_ 100 and positions 0, 4096, 4096, 4096, packet 103 is {4096, 2}; find goes from 1
    // + 2 back to 103.
    return Place{pos, at - static_cast<int>(first - positions_.begin())};
}

int CachedRange::find(const Place &place, int size, AVPacket *probe) const {
    if (positions_.empty() || positions_.back() < place.pos) return -1;
    const auto first = std::lower_bound(positions_.begin(), positions_.end(), place.pos);
    const size_t at = static_cast<size_t>(first - positions_.begin()) + static_cast<size_t>(place.nth);
    // The rank may run past the packets that start at this byte.
    if (at >= positions_.size() || positions_[at] != place.pos) return -1;
    const int index = base_ + static_cast<int>(at);
    const bool same = get_queue_packet_fields(queue_, probe, index) == 1 && probe->size == size;
    queue_packet_forget(probe);
    return same ? index : -1;
}

std::optional<CachedRange::SampleSpan> CachedRange::sample_span(AVPacket *probe) const {
    if (queue_->nb_packet <= 0) return std::nullopt;
    SampleSpan span{AV_NOPTS_VALUE, AV_NOPTS_VALUE};
    if (get_queue_packet_fields(queue_, probe, 0) == 1) span.first = probe->pts;
    queue_packet_forget(probe);
    if (get_queue_packet_fields(queue_, probe, queue_->nb_packet - 1) == 1 && probe->pts != AV_NOPTS_VALUE)
        span.end = probe->pts + std::max<int64_t>(probe->duration, 0);
    queue_packet_forget(probe);
    if (span.first == AV_NOPTS_VALUE || span.end == AV_NOPTS_VALUE) return std::nullopt;
    return span;
}

void CachedRange::forget_positions() {
    first_byte_ = -1;
    // The next kept packet sets a new base.
    base_ = -1;
    positions_.clear();
    positions_.shrink_to_fit();
}

void CachedRange::clear() {
    release_queue(queue_);
    forget_positions();
}

}  // namespace tonedeck
