// The packet store on its own: which download thread may append, the end of
// input, the packet at the cursor, the waits and the release, on a store
// with cells of its own (no track's), with a real second thread where a
// wait needs one.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "queue/packet_store.h"
#include "queue_packets.h"

namespace {

using tdtest::make_packet;
using tonedeck::PacketStore;

PacketStore &store() {
    static PacketStore one;
    return one;
}

// A wait that must end long before its limit: what it waits for wakes it.
constexpr int64_t kLongUs = 30 * 1000 * 1000;
constexpr auto kWokenWithin = std::chrono::seconds(10);

// Runs `wait` and checks that it came true well before its limit.
void expect_woken(const std::function<bool()> &wait) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWokenWithin) << "the wait ran to its limit";
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        generation_ = store().begin_input();
        store().forget_end();
        store().reset();
    }
    void TearDown() override { store().release(); }

    int count() { return store().hold().count(); }

    // Appends `n` packets as the thread of `generation`; how many were taken.
    int append(unsigned generation, int n, int size_bytes = 100) {
        int taken = 0;
        for (int i = 0; i < n; i++) {
            auto p = make_packet(count(), size_bytes);
            int calls = 0;
            const bool current = store().append_if_current(generation, p.get(), [&] { calls++; });
            EXPECT_EQ(calls, current ? 1 : 0) << "the follow-up runs exactly when the packet went in";
            if (current) taken++;
        }
        return taken;
    }

    unsigned generation_ = 0;
};

TEST_F(StoreTest, OnlyTheCurrentThreadAppends) {
    struct Case {
        const char *name;
        std::function<void()> make_stale;
    };
    const std::vector<Case> cases = {
        {"a stop is requested", [] { store().request_stop(); }},
        {"a newer open began", [] { store().begin_input(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned generation = store().begin_input();
        store().reset();
        ASSERT_TRUE(store().current(generation));
        EXPECT_EQ(append(generation, 2), 2);
        c.make_stale();
        EXPECT_FALSE(store().current(generation));
        EXPECT_EQ(append(generation, 3), 0);
        EXPECT_EQ(count(), 2) << "a stale thread's packets are dropped";
    }
    // A new open withdraws the stop request.
    store().request_stop();
    EXPECT_TRUE(store().current(store().begin_input()));
}

TEST_F(StoreTest, ANullPacketOnlyAsks) {
    int calls = 0;
    EXPECT_TRUE(store().append_if_current(generation_, nullptr, [&] { calls++; }));
    store().request_stop();
    EXPECT_FALSE(store().append_if_current(generation_, nullptr, [&] { calls++; }));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(count(), 0);
}

TEST_F(StoreTest, TheEndIsRecordedForTheOpenInputOnly) {
    ASSERT_EQ(append(generation_, 3, 50), 3);
    const unsigned stale = generation_;
    const unsigned current = store().begin_input();
    auto end = store().finish(stale);
    EXPECT_FALSE(end.recorded);
    EXPECT_FALSE(store().ended());

    end = store().finish(current);
    EXPECT_TRUE(end.recorded);
    EXPECT_EQ(end.packets, 3);
    EXPECT_EQ(end.payload_bytes, 150);
    EXPECT_TRUE(store().ended());
    store().forget_end();
    EXPECT_FALSE(store().ended());
}

// A track prepared beside the open one has a store of its own: nothing one
// store does reaches the other's queue, stop request, end or lock, and the
// exported names stay the open track's.
TEST_F(StoreTest, TwoStoresKeepTheirOwnState) {
    ASSERT_EQ(append(generation_, 2), 2);
    PacketStore other;
    const unsigned other_generation = other.begin_input();
    other.reset();
    auto p = make_packet(0, 10);
    ASSERT_TRUE(other.append_if_current(other_generation, p.get(), [] {}));
    other.finish(other_generation);
    other.request_stop();

    EXPECT_EQ(count(), 2);
    EXPECT_TRUE(store().current(generation_)) << "the other store's stop stopped this one";
    EXPECT_FALSE(store().ended());
    EXPECT_TRUE(other.ended());
    EXPECT_EQ(other.hold().count(), 1);
    {
        // Both locks at once: they are not the same lock.
        auto mine = store().hold();
        auto theirs = other.hold();
        EXPECT_NE(mine.queue(), theirs.queue());
        EXPECT_NE(mine.queue(), &packetqueue);
    }
    other.release();
}

TEST_F(StoreTest, ThePacketAtTheCursor) {
    ASSERT_EQ(append(generation_, 2, 10), 2);
    struct Case {
        int cursor;
        int result;
        bool at_end;
    };
    for (const Case &c : {Case{0, 1, false}, Case{1, 1, false}, Case{2, -2, true}}) {
        SCOPED_TRACE("cursor " + std::to_string(c.cursor));
        store().hold().set_cursor(c.cursor);
        tdtest::PacketPtr view(av_packet_alloc());
        const auto f = store().packet_at_cursor(view.get());
        EXPECT_EQ(f.at, c.cursor);
        EXPECT_EQ(f.result, c.result);
        EXPECT_EQ(f.at_end, c.at_end);
        if (c.result == 1) {
            EXPECT_EQ(view->pts, c.cursor);
        }
        queue_packet_forget(view.get());
    }
}

// A wait for packets ends when they come, when the input ends, or when the
// download thread leaves; with none of these it runs out.
TEST_F(StoreTest, AWaitForPacketsEndsWithWhatItWaitsFor) {
    struct Case {
        const char *name;
        std::function<void(unsigned)> other_thread;
    };
    const std::vector<Case> cases = {
        {"the packets come", [this](unsigned g) { append(g, 4); }},
        {"the input ends", [](unsigned g) { store().finish(g); }},
        {"the thread leaves", [](unsigned) { store().thread_left(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned generation = store().begin_input();
        store().forget_end();
        store().reset();
        store().thread_started();
        EXPECT_FALSE(store().wait_for_packets(4, 20000)) << "nothing came, the wait must run out";
        std::thread other([&] { c.other_thread(generation); });
        expect_woken([] { return store().wait_for_packets(4, kLongUs); });
        other.join();
        if (store().threads() > 0) store().thread_left();
        EXPECT_EQ(store().threads(), 0);
    }
}

// A queue too large to free in passing is handed to a thread of its own; the
// store is empty at once and takes the next input's packets.
TEST_F(StoreTest, ReleaseEmptiesTheStoreWhateverItsSize) {
    for (int size_bytes : {1000, 1024 * 1024}) {
        SCOPED_TRACE("packets of " + std::to_string(size_bytes) + " bytes");
        const unsigned generation = store().begin_input();
        store().reset();
        ASSERT_EQ(append(generation, 20, size_bytes), 20);
        store().release();
        EXPECT_EQ(count(), 0);
        EXPECT_EQ(store().hold().size_bytes(), 0);
        ASSERT_EQ(append(generation, 1, 10), 1);
        EXPECT_EQ(count(), 1);
    }
}

}  // namespace
