// Servers that do not do what they are asked: one that encodes the body in
// gzip although every request asks for identity, and one that ignores byte
// ranges. The track plays wherever it can be played, the cache never holds
// anything but a whole copy, and a track that cannot be read without ranges
// fails its open at once.
#include <android/log.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "online_support.h"
#include "player/player.h"
#include "soundmill/soundmill.h"

using namespace online_test;
using Clock = std::chrono::steady_clock;

namespace {

struct EncodedCase {
    const char *name;
    const char *fixture;
    int gzip_level;  // 9 shrinks these fixtures; 0 stores, so that the body grows
    bool no_ranges;
};
void PrintTo(const EncodedCase &c, std::ostream *os) { *os << c.name; }

class EncodedBody : public ::testing::TestWithParam<EncodedCase> {};

// FFmpeg inflates the body, so the track itself comes whole; but its bytes
// do not match the size and the ranges the server announced (the inflated
// body runs past the announced size, or ends short of it), so nothing may
// be kept as the track's copy.
TEST_P(EncodedBody, PlaysWholeAndIsNotSaved) {
    const EncodedCase &c = GetParam();
    const std::string file = tdtest::fixture(c.fixture);
    tdtest::HttpServer server(tdtest::fixture_dir());
    tdtest::Fault encoded;
    encoded.gzip_level = c.gzip_level;
    encoded.no_ranges = c.no_ranges;
    server.set_fault(std::string("/") + c.fixture, encoded);
    const std::string url = server.url(std::string("/") + c.fixture);
    const std::string cache = fresh_path(std::string("encoded-") + c.name);

    Player p;
    p.set_cache_path(cache);
    ASSERT_EQ(p.open(url, 1), 0) << p.log().dump();
    EXPECT_TRUE(tdtest::pcm_equal(p.pull_to_end(), tdtest::reference_pcm(file)));
    ASSERT_TRUE(p.wait_download_end());
    // The body's clean end is the end of the track, not a cut.
    EXPECT_EQ(is_download_over(), 1);
    EXPECT_TRUE(p.log().contains(ANDROID_LOG_WARN,
                                 url + " comes encoded although asked for identity: it plays, but is neither "
                                       "resumed nor saved"))
        << p.log().dump();
    EXPECT_TRUE(p.log().contains(ANDROID_LOG_WARN, "auto download ended short, not reported"));
    EXPECT_TRUE(nothing_saved_at(cache));
    EXPECT_TRUE(notices().empty());
    EXPECT_TRUE(carry_service_headers(server.requests()));
    p.close();
    EXPECT_TRUE(nothing_saved_at(cache));
}

INSTANTIATE_TEST_SUITE_P(
    Servers, EncodedBody,
    ::testing::Values(EncodedCase{"Mp3Shrunk", "mp3_long.mp3", 9, false},
                      EncodedCase{"FlacShrunk", "flac_long.flac", 9, false},
                      EncodedCase{"FlacGrown", "flac_long.flac", 0, false},
                      EncodedCase{"WavShrunkWithoutRanges", "wav_s16.wav", 9, true},
                      EncodedCase{"Mp3GrownWithoutRanges", "mp3_stereo.mp3", 0, true}),
    [](const auto &info) { return std::string(info.param.name); });

struct NoRangesCase {
    const char *name;
    const char *fixture;
    bool plays;  // else the open fails: the data lies behind what was read
    // Accept-Ranges is announced, but every range is answered with the whole
    // body; else the server announces none.
    bool announced;
};
void PrintTo(const NoRangesCase &c, std::ostream *os) { *os << c.name; }

class RangesIgnored : public ::testing::TestWithParam<NoRangesCase> {};

TEST_P(RangesIgnored, PlaysWhatNeedsNoneAndFailsTheRestAtOnce) {
    const NoRangesCase &c = GetParam();
    const std::string file = tdtest::fixture(c.fixture);
    const std::vector<uint8_t> served = tdtest::read_file(file);
    tdtest::HttpServer server(tdtest::fixture_dir());
    tdtest::Fault no_ranges;
    no_ranges.no_ranges = !c.announced;
    no_ranges.ranges_answered_whole = c.announced;
    server.set_fault(std::string("/") + c.fixture, no_ranges);
    const std::string url = server.url(std::string("/") + c.fixture);
    const std::string cache = fresh_path(std::string("no-ranges-") + c.name);

    Player p;
    p.set_cache_path(cache);
    const auto start = Clock::now();
    const int opened = p.open(url, 1);
    if (c.plays) {
        ASSERT_EQ(opened, 0) << p.log().dump();
        EXPECT_TRUE(tdtest::pcm_equal(p.pull_to_end(), tdtest::reference_pcm(file)));
        EXPECT_TRUE(holds_copy(cache, served));
        EXPECT_EQ(notices().size(), 1u);
        return;
    }
    EXPECT_EQ(opened, -1);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 2000);
    // The two lines of a failed open: what failed, and why.
    const std::vector<tdtest::LogLine> lines = p.log().lines();
    auto failed = std::find_if(lines.begin(), lines.end(), [](const tdtest::LogLine &l) {
        return l.prio == ANDROID_LOG_ERROR && l.text == "open file failed or force exit";
    });
    ASSERT_NE(failed, lines.end()) << p.log().dump();
    ASSERT_NE(failed + 1, lines.end());
    char reason[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(SM_ERROR_NEEDS_RANGES, reason, sizeof reason);
    EXPECT_EQ((failed + 1)->text, "open " + url + ": " + reason);
    if (c.announced) {
        EXPECT_TRUE(p.log().contains_prefix(ANDROID_LOG_WARN, url + ": the server announces byte ranges but answered byte "))
            << p.log().dump();
    } else {
        EXPECT_TRUE(p.log().contains_prefix(ANDROID_LOG_ERROR, url + ": the track's data lies behind its index"));
    }
    // Read once (and asked once for the range that is not given), not tried
    // again and again.
    EXPECT_EQ(server.requests().size(), c.announced ? 2u : 1u) << describe(server.requests());
    EXPECT_TRUE(carry_service_headers(server.requests()));
    EXPECT_TRUE(nothing_saved_at(cache));
    p.close();
    EXPECT_TRUE(nothing_saved_at(cache));
    EXPECT_TRUE(notices().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RangesIgnored,
    ::testing::Values(
        // The index after 480 KB of samples, far more than the media layer's
        // read buffers keep (a few tens of KB, as the reads fall).
        NoRangesCase{"M4aWithItsIndexAtTheEnd", "aac_long.m4a", false, false},
        NoRangesCase{"Mp3", "mp3_long.mp3", true, false},
        NoRangesCase{"Flac", "flac_long.flac", true, false},
        NoRangesCase{"M4aWithItsIndexAtTheEndAnnounced", "aac_long.m4a", false, true},
        NoRangesCase{"Mp3Announced", "mp3_long.mp3", true, true},
        NoRangesCase{"FlacAnnounced", "flac_long.flac", true, true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
