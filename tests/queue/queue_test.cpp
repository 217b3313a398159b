#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "queue/packet_queue.h"
#include "queue/queue_payloads.h"
#include "queue_packets.h"

namespace {

using tdtest::make_packet;
using tdtest::PacketPtr;

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override { init_queue(&q_); }
    void TearDown() override { release_queue(&q_); }

    void append(const std::vector<int> &sizes) {
        for (int size : sizes) {
            PacketPtr p = make_packet(q_.nb_packet, size);
            ASSERT_EQ(put_queue_packet(&q_, p.get()), 1);
        }
    }

    // Fetches packet `index` and checks that it is the one appended as that
    // number, payload included.
    void expect_packet(int index, int size_bytes) {
        SCOPED_TRACE("index " + std::to_string(index));
        PacketPtr view(av_packet_alloc());
        ASSERT_EQ(get_queue_packet(&q_, view.get(), index), 1);
        EXPECT_EQ(view->pts, index);
        ASSERT_EQ(view->size, size_bytes);
        for (int i = 0; i < size_bytes; i++)
            ASSERT_EQ(view->data[i], static_cast<uint8_t>(index * 31 + i)) << "byte " << i;
        EXPECT_EQ(view->buf, nullptr) << "a view must not own the payload";
        queue_packet_forget(view.get());
    }

    PacketQueue q_{};
};

TEST_F(QueueTest, EmptyQueueAnswersMinusOne) {
    PacketPtr view(av_packet_alloc());
    EXPECT_EQ(get_queue_packet(&q_, view.get(), 0), -1);
    EXPECT_EQ(get_queue_curpacket_idx(&q_, 0), -1);
    EXPECT_EQ(get_queue_pts_idx(&q_, 0), -1);
}

TEST_F(QueueTest, FetchByIndex) {
    append({100, 200, 300});
    EXPECT_EQ(q_.nb_packet, 3);
    EXPECT_EQ(q_.size, 600);
    struct Case { int index; int result; } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, -2}, {-1, -2}, {1000, -2}};
    for (const Case &c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index));
        PacketPtr view(av_packet_alloc());
        EXPECT_EQ(get_queue_packet(&q_, view.get(), c.index), c.result);
        queue_packet_forget(view.get());
    }
    expect_packet(0, 100);
    expect_packet(2, 300);
    expect_packet(1, 200);
}

TEST_F(QueueTest, OffsetToIndex) {
    append({100, 200, 300});
    struct Case { int offset; int index; } cases[] = {
        {0, 0}, {100, 0}, {101, 1}, {300, 1}, {301, 2}, {600, 2}, {601, -1}, {-1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset));
        EXPECT_EQ(get_queue_curpacket_idx(&q_, c.offset), c.index);
        EXPECT_EQ(get_queue_offset_idx(&q_, c.offset), c.index) << "the 64-bit lookup";
    }
    // Past what a 32-bit offset can name: outside this queue.
    EXPECT_EQ(get_queue_offset_idx(&q_, int64_t{1} << 32), -1);
    EXPECT_EQ(q_.payload_bytes, 600);
    EXPECT_EQ(q_.size, 600);
    // The answers do not depend on what was fetched before.
    PacketPtr view(av_packet_alloc());
    ASSERT_EQ(get_queue_packet(&q_, view.get(), 2), 1);
    queue_packet_forget(view.get());
    for (const Case &c : cases) {
        SCOPED_TRACE("after a fetch, offset " + std::to_string(c.offset));
        EXPECT_EQ(get_queue_curpacket_idx(&q_, c.offset), c.index);
    }
}

TEST_F(QueueTest, TimestampToIndex) {
    // A first packet before zero (an encoder delay), two that start together
    // and a gap.
    const int64_t pts[] = {-1024, 0, 1024, 1024, 4096};
    for (int64_t v : pts) {
        PacketPtr p = make_packet(q_.nb_packet, 16);
        p->pts = v;
        ASSERT_EQ(put_queue_packet(&q_, p.get()), 1);
    }
    struct Case { int64_t pts; int index; } cases[] = {
        {-5000, 0},  // before everything: the first packet
        {-1024, 0}, {-1, 0}, {0, 1}, {1023, 1},
        {1024, 3},   // of two that start together, the last
        {4095, 3}, {4096, 4}, {INT64_C(1) << 40, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("pts " + std::to_string(c.pts));
        EXPECT_EQ(get_queue_pts_idx(&q_, c.pts), c.index);
    }
}

TEST_F(QueueTest, TimestampsThatCannotBeSearched) {
    struct Case { const char *name; std::vector<int64_t> pts; } cases[] = {
        {"a packet without a pts", {0, AV_NOPTS_VALUE, 20}},
        {"a packet before its predecessor", {0, 20, 10, 30}},
        {"none has one", {AV_NOPTS_VALUE, AV_NOPTS_VALUE}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        release_queue(&q_);
        for (int64_t v : c.pts) {
            PacketPtr p = make_packet(q_.nb_packet, 16);
            p->pts = v;
            ASSERT_EQ(put_queue_packet(&q_, p.get()), 1);
        }
        EXPECT_EQ(get_queue_pts_idx(&q_, 15), -3);
        // The bytes can still be searched.
        EXPECT_EQ(get_queue_curpacket_idx(&q_, 17), 1);
    }
    // A released queue starts over.
    release_queue(&q_);
    append({16, 16});
    EXPECT_EQ(get_queue_pts_idx(&q_, 1), 1);
}

TEST_F(QueueTest, ReleaseLeavesTheInitialStateAndTheQueueIsReusable) {
    append({10, 20});
    q_.current_no_packet = 1;
    release_queue(&q_);
    EXPECT_EQ(q_.first_pkt, nullptr);
    EXPECT_EQ(q_.last_pkt, nullptr);
    EXPECT_EQ(q_.nb_packet, 0);
    EXPECT_EQ(q_.current_no_packet, 0);
    EXPECT_EQ(q_.size, 0);
    append({42});
    EXPECT_EQ(q_.first_pkt, q_.last_pkt);
    EXPECT_EQ(q_.nb_packet, 1);
    expect_packet(0, 42);
}

TEST_F(QueueTest, CallerKeepsItsPacketAndTheQueueItsCopy) {
    PacketPtr p = make_packet(0, 64);
    uint8_t *side = av_packet_new_side_data(p.get(), AV_PKT_DATA_SKIP_SAMPLES, 10);
    ASSERT_NE(side, nullptr);
    side[0] = 0x7f;
    ASSERT_EQ(put_queue_packet(&q_, p.get()), 1);
    // The caller frees its packet as after any read; the queue's copy lives on.
    av_packet_unref(p.get());
    expect_packet(0, 64);
    PacketPtr view(av_packet_alloc());
    ASSERT_EQ(get_queue_packet(&q_, view.get(), 0), 1);
    size_t side_bytes = 0;
    const uint8_t *got = av_packet_get_side_data(view.get(), AV_PKT_DATA_SKIP_SAMPLES, &side_bytes);
    ASSERT_NE(got, nullptr) << "side data (gapless trims) must travel with the packet";
    EXPECT_EQ(side_bytes, 10u);
    EXPECT_EQ(got[0], 0x7f);
    queue_packet_forget(view.get());
}

TEST_F(QueueTest, EmptyPayloadAndLargePayloads) {
    // Payloads beyond the storage's chunk size, an empty one, and small ones
    // around them keep their bytes.
    std::vector<int> sizes = {0, 5, 300 * 1024, 7, 1024 * 1024, 1};
    append(sizes);
    int total = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
        expect_packet(static_cast<int>(i), sizes[i]);
        total += sizes[i];
    }
    EXPECT_EQ(q_.size, total);
}

TEST_F(QueueTest, SequentialAndRandomFetchesAgree) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> size_dist(1, 2000);
    std::vector<int> sizes(5000);
    for (int &s : sizes) s = size_dist(rng);
    append(sizes);
    for (int i = 0; i < static_cast<int>(sizes.size()); i += 1) expect_packet(i, sizes[i]);
    std::uniform_int_distribution<int> index_dist(0, static_cast<int>(sizes.size()) - 1);
    for (int n = 0; n < 500; n++) {
        int i = index_dist(rng);
        expect_packet(i, sizes[i]);
    }
    // Offsets against a running sum.
    std::vector<int64_t> ends;
    int64_t sum = 0;
    for (int s : sizes) ends.push_back(sum += s);
    std::uniform_int_distribution<int> offset_dist(0, q_.size);
    for (int n = 0; n < 500; n++) {
        int offset = offset_dist(rng);
        int want = static_cast<int>(std::lower_bound(ends.begin(), ends.end(), offset) - ends.begin());
        if (offset == 0) want = 0;
        SCOPED_TRACE("offset " + std::to_string(offset));
        ASSERT_EQ(get_queue_curpacket_idx(&q_, offset), want);
    }
}

}  // namespace

namespace {

// A window over a queue that has no end: what lies before it goes in whole
// slabs of the index, its payloads' room in the store file is given back,
// and what is held reads and searches as before, numbers unchanged.
TEST_F(QueueTest, AWindowDropsWhatLiesBeforeItAndKeepsTheRest) {
    constexpr int kPackets = 3 * 4096 + 100;
    constexpr int kSize = 417;
    std::vector<int> sizes(kPackets, kSize);
    append(sizes);
    EXPECT_EQ(queue_drop_before(&q_, 100), 0) << "nothing before the first slab's end goes";
    const size_t index_before = queue_index_bytes(&q_);
    EXPECT_EQ(queue_drop_before(&q_, 2 * 4096 + 7), 2 * 4096);
    EXPECT_EQ(queue_first_held(&q_), 2 * 4096);
    EXPECT_LT(queue_index_bytes(&q_), index_before * 2 / 3);
    EXPECT_EQ(q_.nb_packet, kPackets);
    // The slab appends go to is never dropped.
    EXPECT_EQ(queue_drop_before(&q_, kPackets + 5000), 3 * 4096);
    const int first = queue_first_held(&q_);
    struct Case {
        const char *what;
        int index;
        int result;
    } cases[] = {{"gone", first - 1, -2}, {"the first held", first, 1}, {"the last", kPackets - 1, 1}, {"none", 0, -2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PacketPtr view(av_packet_alloc());
        EXPECT_EQ(get_queue_packet(&q_, view.get(), c.index), c.result);
        queue_packet_forget(view.get());
    }
    expect_packet(first, kSize);
    expect_packet(kPackets - 1, kSize);
    // By time: what is gone lands on the first held packet.
    EXPECT_EQ(get_queue_pts_idx(&q_, 0), first);
    EXPECT_EQ(get_queue_pts_idx(&q_, first + 50), first + 50);
    // By bytes: an offset reached by a packet that is gone finds none.
    EXPECT_EQ(get_queue_offset_idx(&q_, int64_t{kSize} * 10), -2);
    EXPECT_EQ(get_queue_offset_idx(&q_, int64_t{kSize} * (first + 3)), first + 2);
    const tonedeck::payload::Payloads::Counts counts = queue_payloads(&q_)->counts();
    EXPECT_GE(counts.store_given_back_bytes + 4096, uint64_t{kSize} * static_cast<uint64_t>(first));
    EXPECT_LE(counts.store_given_back_bytes, uint64_t{kSize} * static_cast<uint64_t>(first));
}

}  // namespace
