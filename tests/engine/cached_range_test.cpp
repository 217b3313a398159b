// A range of the packet cache on its own: where its packets are, how a
// packet of another range is found in it by byte position, and its spans.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "../queue/queue_packets.h"
#include "player/cached_range.h"

namespace {

using tonedeck::CachedRange;

struct Packet {
    int64_t pos;
    int size;
    int64_t pts;
    int duration;
};

// Appends PACKETS to RANGE as the download thread does: queued, then noted.
void fill(CachedRange &range, const std::vector<Packet> &packets, bool keep) {
    for (const Packet &p : packets) {
        auto packet = tdtest::make_packet(range.packets(), p.size);
        packet->pos = p.pos;
        packet->pts = p.pts;
        packet->duration = p.duration;
        ASSERT_EQ(put_queue_packet(range.queue(), packet.get()), 1);
        ASSERT_TRUE(range.note(p.pos, keep));
    }
}

// Two ranges of one stream: the first from its start, the moved one from
// byte 3000 on. Bytes 5000 and 9000 start an Ogg page each, whose packets
// share its position.
const std::vector<Packet> kTrack = {{1000, 400, 0, 1152},     {1400, 400, 1152, 1152}, {3000, 500, 2304, 1152},
                                    {5000, 300, 3456, 576},   {5000, 200, 4032, 576},  {5000, 100, 4608, 576},
                                    {9000, 700, 5184, 1152}};

TEST(CachedRange, APacketOfAnotherRangeIsFoundByItsPlace) {
    CachedRange first, moved;
    fill(first, kTrack, true);
    // The moved range's timestamps are an estimate, off by 100 samples.
    std::vector<Packet> from_3000(kTrack.begin() + 2, kTrack.end());
    for (Packet &p : from_3000) p.pts -= 100;
    fill(moved, from_3000, true);
    AVPacket *probe = av_packet_alloc();
    for (int k = 0; k < moved.packets(); k++) {
        SCOPED_TRACE(k);
        const std::optional<CachedRange::Place> place = moved.place_of(k);
        ASSERT_TRUE(place);
        EXPECT_EQ(first.find(*place, from_3000[static_cast<size_t>(k)].size, probe), k + 2);
    }
    // The second and third packets of the page at 5000.
    EXPECT_EQ(moved.place_of(2)->nth, 1);
    EXPECT_EQ(moved.place_of(3)->nth, 2);

    struct Case {
        const char *name;
        CachedRange::Place place;
        int size;
    } misses[] = {
        {"another size at the same byte (no frame of the track)", {3000, 0}, 499},
        {"a byte no packet starts at", {3001, 0}, 500},
        {"one more packet on the page than it has", {5000, 3}, 100},
        {"past what the range holds", {9500, 0}, 700},
    };
    for (const Case &c : misses) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(first.find(c.place, c.size, probe), -1);
    }
    av_packet_free(&probe);
}

TEST(CachedRange, TheFirstRangeKeepsPositionsOnlyOnceAsked) {
    CachedRange first;
    fill(first, {kTrack.begin(), kTrack.begin() + 3}, false);
    EXPECT_EQ(first.first_byte(), 1000) << "the first byte is known from the first packet on";
    EXPECT_EQ(first.last_kept_byte(), -1);
    EXPECT_FALSE(first.place_of(1));
    // A move was asked for: from here on positions are kept, by the index
    // in the queue.
    fill(first, {kTrack.begin() + 3, kTrack.end()}, true);
    EXPECT_EQ(first.last_kept_byte(), 9000);
    AVPacket *probe = av_packet_alloc();
    EXPECT_EQ(first.find({5000, 1}, 200, probe), 4);
    EXPECT_EQ(first.find({3000, 0}, 500, probe), -1) << "a position that was not kept";
    av_packet_free(&probe);

    first.forget_positions();
    EXPECT_EQ(first.first_byte(), -1);
    EXPECT_EQ(first.last_kept_byte(), -1);
    EXPECT_EQ(first.packets(), static_cast<int>(kTrack.size())) << "the packets stay";
    first.clear();
    EXPECT_EQ(first.packets(), 0);
}

TEST(CachedRange, TheSampleSpanRunsFromTheFirstPacketToTheEndOfTheLast) {
    CachedRange range;
    AVPacket *probe = av_packet_alloc();
    EXPECT_FALSE(range.sample_span(probe)) << "an empty range spans nothing";
    fill(range, kTrack, true);
    const auto span = range.sample_span(probe);
    ASSERT_TRUE(span);
    EXPECT_EQ(span->first, 0);
    EXPECT_EQ(span->end, 5184 + 1152);
    av_packet_free(&probe);
}

// A range over a queue that is not its own leaves the queue to its owner.
TEST(CachedRange, ARangeOverAQueueLeavesItToItsOwner) {
    PacketQueue queue = {};
    {
        CachedRange range(&queue);
        fill(range, {kTrack.begin(), kTrack.begin() + 2}, true);
    }
    EXPECT_EQ(queue.nb_packet, 2);
    release_queue(&queue);
}

}  // namespace
