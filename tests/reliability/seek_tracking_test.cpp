// The tracker of the seek race test on PCM made up here, where the
// boundaries between places are known: it must accept every pull that is
// the reference, in pieces from the places sought, however the bytes at a
// boundary happen to agree, and refuse one that is not, saying where the
// bytes come from.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "seek_tracking.h"

namespace {

using reliability::Media;
using reliability::PcmTracker;

// Random bytes with the equalities that make a greedy match run on past a
// boundary, where a case asks for them.
Media made_up_media() {
    Media m;
    m.frame_bytes = 4;
    m.rate = 44100;
    std::mt19937 random(7);
    m.pcm.resize(4096);
    for (uint8_t &byte : m.pcm) byte = static_cast<uint8_t>(random());
    // A restart at 1000 after 100 bytes from 0: the bytes differ at once.
    m.pcm[1000] = static_cast<uint8_t>(m.pcm[100] ^ 1);
    // A restart at 2000 after 100 bytes from 1000: its first byte equals the
    // byte that would come next at 1000 + 100, its second does not.
    m.pcm[2000] = m.pcm[1100];
    m.pcm[2001] = static_cast<uint8_t>(m.pcm[1101] ^ 1);
    for (int64_t at = 0; at < 4096; at += 512) m.packet_pcm_offset.push_back(at);
    return m;
}

std::vector<uint8_t> pull_of(const Media &m, const std::vector<std::pair<size_t, size_t>> &pieces) {
    std::vector<uint8_t> out;
    for (auto [from, bytes] : pieces) out.insert(out.end(), m.pcm.begin() + from, m.pcm.begin() + from + bytes);
    return out;
}

TEST(SeekTracking, FollowsRestartsAndNamesWhereAWrongPullComesFrom) {
    struct Case {
        const char *name;
        std::vector<std::pair<size_t, size_t>> pieces;
        std::vector<int64_t> restarts;
        bool accepted;
        const char *message_part;  // in the failure message
        int64_t next_offset;       // where the tracker goes on, when accepted
        size_t stray_bytes = 0;    // bytes of no place at the end of the pull
    };
    const Media m = made_up_media();
    const std::vector<Case> cases = {
        {"going on", {{0, 300}}, {}, true, nullptr, 300},
        {"one restart", {{0, 100}, {1000, 100}}, {1000}, true, nullptr, 1100},
        {"two restarts, the second's first byte that of the first's next",
         {{0, 100}, {1000, 100}, {2000, 100}},
         {1000, 2000},
         true,
         nullptr,
         2100},
        {"a place nobody sought", {{0, 100}, {3000, 100}}, {1000}, false, "reference's at offset 3000", 0},
        {"bytes from nowhere", {{0, 100}}, {1000}, false, "nowhere in the reference", 0, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> pull = pull_of(m, c.pieces);
        pull.insert(pull.end(), c.stray_bytes, 0xEE);
        PcmTracker tracker(m);
        const ::testing::AssertionResult r = tracker.check(pull, c.restarts);
        EXPECT_EQ(static_cast<bool>(r), c.accepted) << r.message();
        if (c.accepted) {
            EXPECT_EQ(tracker.next_offset(), c.next_offset);
        }
        if (c.message_part != nullptr) {
            EXPECT_NE(std::string(r.message()).find(c.message_part), std::string::npos) << r.message();
        }
    }
}

}  // namespace
