// However a download ends, isDownloadOver turns 1 once its thread is gone,
// so that an app that plays as the README shows,
//     while ((n = getAudioBuf(buf, size)) > 0 || isDownloadOver() == 0)
// comes to the end of what there is instead of spinning for ever. A cache
// percentage below 100 and no completion notice tell it the track is short.
// Played here with exactly that loop, through the Java class.
#include <android/log.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "online_support.h"

using namespace online_test;
using Clock = std::chrono::steady_clock;

namespace {

// The README's loop through Java, bounded: what it played, and whether it
// ended by itself.
struct ReadmeLoop {
    std::vector<uint8_t> pcm;
    bool ended = false;
};

ReadmeLoop play_until_the_download_is_over(std::chrono::seconds limit) {
    ReadmeLoop out;
    // Room for the largest frame of the fixtures beside the request.
    std::vector<uint8_t> buf(8192 + 65536);
    const auto deadline = Clock::now() + limit;
    int n = 0;
    do {
        n = Java::get().get_audio_buf(&buf);
        if (n < 0) {
            ADD_FAILURE() << "getAudioBuf gave " << n << " after " << out.pcm.size() << " bytes";
            return out;
        }
        out.pcm.insert(out.pcm.end(), buf.begin(), buf.begin() + n);
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (Clock::now() > deadline) return out;
    } while (n > 0 || Java::get().is_download_over() == 0);
    out.ended = true;
    return out;
}

struct EndCase {
    const char *name;
    void (*arm)(tdtest::Fault *fault);
    const char *resume_s;  // TONEDECK_RESUME_S, or null for its default
    bool whole;
    const char *why;  // the warning that says how it ended short
};
void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

constexpr const char *kFixture = "flac_long.flac";
constexpr const char *kTrack = "/flac_long.flac";

class DownloadEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(DownloadEnd, IsOverOnceItsThreadIsGone) {
    const EndCase &c = GetParam();
    const tdtest::ScopedEnv resume_limit("TONEDECK_RESUME_S", c.resume_s);
    const std::vector<uint8_t> reference = tdtest::reference_pcm(tdtest::fixture(kFixture));
    tdtest::HttpServer server(tdtest::fixture_dir());
    tdtest::Fault fault;
    c.arm(&fault);
    server.set_fault(kTrack, fault);
    const std::string url = server.url(kTrack);
    const std::string cache = fresh_path(std::string("download-end-") + c.name);

    Player p;
    p.set_cache_path(cache);
    ASSERT_EQ(p.open(url, 1), 0) << p.log().dump();
    const ReadmeLoop played = play_until_the_download_is_over(std::chrono::seconds(60));
    ASSERT_TRUE(played.ended) << "the loop was still going after a minute\n" << p.log().dump();
    EXPECT_TRUE(p.log().wait_for("download_thread_process end", std::chrono::seconds(1)));
    EXPECT_EQ(Java::get().is_download_over(), 1);
    if (c.whole) {
        EXPECT_EQ(Java::get().get_cache_percent(), 100);
        EXPECT_TRUE(tdtest::pcm_equal(played.pcm, reference));
        EXPECT_TRUE(holds_copy(cache, tdtest::read_file(tdtest::fixture(kFixture))));
        EXPECT_EQ(notices().size(), 1u);
        return;
    }
    EXPECT_TRUE(p.log().contains(ANDROID_LOG_WARN, c.why)) << p.log().dump();
    EXPECT_TRUE(p.log().contains_prefix(ANDROID_LOG_WARN, "download over short of the end: ")) << p.log().dump();
    EXPECT_LT(Java::get().get_cache_percent(), 100);
    EXPECT_LT(played.pcm.size(), reference.size());
    EXPECT_GT(played.pcm.size(), 0u);
    EXPECT_TRUE(nothing_saved_at(cache));
    EXPECT_TRUE(notices().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, DownloadEnd,
    ::testing::Values(
        EndCase{"Whole", [](tdtest::Fault *) {}, nullptr, true, nullptr},
        // A server without ranges cannot be taken up where it cut.
        EndCase{"CutByAServerWithoutRanges",
                [](tdtest::Fault *f) {
                    f->no_ranges = true;
                    f->cut_after_bytes = 433027;
                },
                nullptr, false, "download error & no retry_time "},
        // The network is gone for longer than the wait for it.
        EndCase{"OutageLongerThanTheResumeLimit",
                [](tdtest::Fault *f) {
                    f->outage_at_bytes = 433027;
                    f->outage_ms = 30000;
                    f->trickle_bytes_per_sec = 1024 * 1024;
                },
                "1", false, "download error & no retry_time "}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
