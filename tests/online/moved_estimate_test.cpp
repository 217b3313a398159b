// A VBR MP3 with a Xing table sought past what has been downloaded: FFmpeg's
// seek along the table (100 points, each byte given to 1/256 of the file)
// puts the moved range's timestamps some frames off the track's. The PCM
// lands where that estimate puts the target and the position says the
// estimate; once the first demuxer, filling the gap, meets the moved range,
// the position says exactly where the PCM is, and so it stays through the
// join to the end of the track. The moved range reaches the end of the file
// first, and the frames the track's Xing tag counts tell where it began.
#include <android/log.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "online_support.h"
#include "player/player.h"

using namespace online_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char *kFixture = "seek_mp3_vbr_60s.mp3";
constexpr int kFrameSamples = 1152;
// The whole file comes in about this long: a seek soon after the open is
// far past the frontier, and the gap is filled within a few seconds.
constexpr int kDownloadSeconds = 3;
// Playback goes at this many times real time, so that the gap is filled
// well before it reaches the end of the track.
constexpr int kPlaySpeed = 3;
constexpr auto kLongWait = std::chrono::seconds(30);

struct Track {
    std::vector<uint8_t> ref;
    int rate = 0;
    int frame_bytes = 0;
    int64_t samples() const { return static_cast<int64_t>(ref.size()) / frame_bytes; }
};

// FILE's reference decode, as ffmpeg gives it.
Track track_of(const std::string &file) {
    Track t;
    t.ref = tdtest::reference_pcm(file);
    const tdtest::ProbeInfo info = tdtest::probe(file);
    t.rate = info.sample_rate;
    t.frame_bytes = 2 * info.channels;
    return t;
}

// The fixture over the test server, trickled so that the whole file comes
// in DOWNLOAD_SECONDS, with its reference decode.
struct PacedFixture {
    tdtest::HttpServer server{tdtest::fixture_dir()};
    Track t;
    std::string url;
    bool served = false;

    explicit PacedFixture(int download_seconds) {
        const std::string file = tdtest::fixture(kFixture);
        const std::optional<std::vector<uint8_t>> bytes = file_bytes(file);
        if (!bytes) return;
        t = track_of(file);
        tdtest::Fault paced;
        paced.trickle_bytes_per_sec = static_cast<int>(bytes->size() / static_cast<size_t>(download_seconds));
        server.set_fault(std::string("/") + kFixture, paced);
        url = server.url(kFixture);
        served = true;
    }
};

// Where the PCM GOT begins in the reference, searched within a second of
// NEAR; nullopt when it matches nowhere there.
std::optional<int64_t> where_in_reference(const Track &t, const std::vector<uint8_t> &got, int64_t near) {
    const auto fb = static_cast<size_t>(t.frame_bytes);
    for (int64_t d = 0; d <= t.rate; d++) {
        for (const int64_t at : {near - d, near + d}) {
            if (at < 0 || static_cast<size_t>(at) * fb + got.size() > t.ref.size()) continue;
            if (std::memcmp(got.data(), t.ref.data() + static_cast<size_t>(at) * fb, got.size()) == 0) return at;
        }
    }
    return std::nullopt;
}

bool logged_with(const tdtest::LogCapture &log, const std::string &words) {
    for (const tdtest::LogLine &l : log.lines())
        if (l.text.find(words) != std::string::npos) return true;
    return false;
}

// What the position says, in samples, less where the sample about to be
// delivered lies in the reference: 0 when the position is true.
double position_error(const Track &t, int64_t landed, int64_t delivered) {
    return get_current_position() * t.rate - static_cast<double>(landed + delivered);
}

// Pulls up to BYTES more PCM at kPlaySpeed times real time from START,
// appending it to PCM; EACH runs after every pull that delivered, and once
// it returns false the rest comes as fast as it can. Stops at the end of
// the track.
template <class Each>
void pull_paced(const Track &t, Clock::time_point start, size_t bytes, std::vector<uint8_t> *pcm, Each each) {
    std::vector<uint8_t> buf(4096);
    const size_t until = pcm->size() + bytes;
    const auto deadline = Clock::now() + kLongWait;
    int empty_pulls = 0;
    bool paced = true;
    while (pcm->size() < until && Clock::now() < deadline) {
        const double played_s = static_cast<double>(pcm->size()) / t.frame_bytes / t.rate;
        if (paced && played_s > kPlaySpeed * std::chrono::duration<double>(Clock::now() - start).count()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        const int n = get_audio_buf(nullptr, nullptr, nullptr, static_cast<int>(buf.size()), buf.data(),
                                    static_cast<int>(buf.size()));
        ASSERT_GE(n, 0);
        if (n == 0) {
            // Nothing more once the download is whole and the pulls give none.
            if (is_download_over() == 1 && ++empty_pulls > 100) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        empty_pulls = 0;
        pcm->insert(pcm->end(), buf.begin(), buf.begin() + n);
        paced = each();
    }
}

TEST(MovedDownloadEstimate, ThePositionIsTrueOnceTheGapMeetsTheMovedRange) {
    const PacedFixture f(kDownloadSeconds);
    ASSERT_TRUE(f.served);
    const Track &t = f.t;
    const std::string &url = f.url;

    // The table's points are a hundredth of the track apart: the estimate
    // lies within one of them.
    const double table_bound = static_cast<double>(t.samples()) / 100;
    int estimates_off = 0;
    for (const int percent : {30, 40, 65}) {
        SCOPED_TRACE(std::to_string(percent) + "% into the track");
        Player p;
        ASSERT_EQ(p.open(url, 0), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int64_t target_us = get_duration() * percent / 100;
        seek_to_us(target_us);
        ASSERT_TRUE(p.log().contains_prefix(ANDROID_LOG_INFO, "seek to " + std::to_string(target_us) +
                                                                  ": not downloaded yet, the download moves"))
            << p.log().dump();
        const auto start = Clock::now();

        // The landing: a second of PCM, which tells where it is in the
        // reference; the position right after its first pull says the
        // estimate of that place.
        std::vector<uint8_t> pcm;
        double landing_error = NAN;
        int64_t at_first_pull = -1;
        pull_paced(t, start, static_cast<size_t>(t.rate * t.frame_bytes), &pcm, [&] {
            if (at_first_pull >= 0) return true;
            at_first_pull = static_cast<int64_t>(pcm.size()) / t.frame_bytes;
            landing_error = get_current_position() * t.rate - static_cast<double>(at_first_pull);
            return true;
        });
        ASSERT_GE(pcm.size(), static_cast<size_t>(t.rate * t.frame_bytes)) << p.log().dump();
        const std::optional<int64_t> landed = where_in_reference(t, pcm, target_us * t.rate / 1000000);
        ASSERT_TRUE(landed) << "the PCM after the seek is not the reference near the target";
        landing_error -= static_cast<double>(*landed);
        EXPECT_LE(std::abs(landing_error), table_bound) << "the position right after the landing";
        if (std::abs(landing_error) > kFrameSamples) estimates_off++;

        // Played on: the position is corrected once, to the track's own
        // time, before the end; from then on every pull leaves it true, also
        // across the join and as fast as the pulls go once it is past.
        bool corrected = false;
        int corrections = 0;
        double worst_after = 0;
        pull_paced(t, start, t.ref.size(), &pcm, [&] {
            const double error = position_error(t, *landed, static_cast<int64_t>(pcm.size()) / t.frame_bytes);
            if (!corrected && std::abs(error) < 1) {
                corrected = true;
                corrections++;
            }
            if (corrected) worst_after = std::max(worst_after, std::abs(error));
            return !corrected || !p.log().contains_prefix(ANDROID_LOG_INFO, "playback joins the track");
        });
        EXPECT_TRUE(corrected) << p.log().dump();
        EXPECT_EQ(corrections, 1);
        EXPECT_LT(worst_after, 1.0) << "the position left the PCM after it was corrected";
        EXPECT_TRUE(p.log().contains_prefix(ANDROID_LOG_INFO, "playback joins the track")) << p.log().dump();
        // The correction came from the frames the track's Xing tag counts,
        // as soon as the moved range had reached the end of the file, before
        // the gap was filled; the join found the same.
        EXPECT_TRUE(logged_with(p.log(), "(by the frames the track's tag counts)")) << p.log().dump();
        EXPECT_FALSE(p.log().contains_prefix(ANDROID_LOG_WARN, "the moved range's timestamps were off by"))
            << p.log().dump();
        // The rest of the track as the reference has it, to its end.
        EXPECT_EQ(static_cast<int64_t>(pcm.size()) / t.frame_bytes, t.samples() - *landed);
        EXPECT_EQ(std::memcmp(pcm.data(), t.ref.data() + static_cast<size_t>(*landed) * t.frame_bytes, pcm.size()), 0);
        EXPECT_NEAR(get_current_position() * t.rate, static_cast<double>(t.samples()), 1.0);
        p.close();
    }
    EXPECT_GE(estimates_off, 1) << "every landing was within a frame: the fixture's table tests nothing";
}

// A listener who plays the moved range to its end before the gap is filled
// hears the track's end as the reference has it: the padding past the music
// dropped where it truly lies, not where the estimate puts it (the
// demuxer's own marks would cut music a table point early and keep the
// padding). The position then says the end of the track.
TEST(MovedDownloadEstimate, TheMovedRangeEndsAsTheTrackDoes) {
    // Slow enough that the gap is still being filled when playback, as
    // fast as it can go, has reached the end.
    const PacedFixture f(8);
    ASSERT_TRUE(f.served);
    const Track &t = f.t;
    for (const int percent : {80, 90}) {
        SCOPED_TRACE(std::to_string(percent) + "% into the track");
        Player p;
        ASSERT_EQ(p.open(f.url, 0), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int64_t target_us = get_duration() * percent / 100;
        seek_to_us(target_us);
        std::vector<uint8_t> pcm;
        std::vector<uint8_t> buf(8192);
        const auto deadline = Clock::now() + kLongWait;
        int empty_pulls = 0;
        // To the end of the moved range: the pulls give nothing for a while
        // once it has reached the end of the input and all of it is out.
        while (Clock::now() < deadline && empty_pulls < 200) {
            const int n = get_audio_buf(nullptr, nullptr, nullptr, 8192, buf.data(), 8192);
            ASSERT_GE(n, 0);
            if (n == 0) {
                if (p.log().contains_prefix(ANDROID_LOG_INFO, "moved download reached the end")) empty_pulls++;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            empty_pulls = 0;
            pcm.insert(pcm.end(), buf.begin(), buf.begin() + n);
        }
        ASSERT_EQ(is_download_over(), 0) << "the gap was filled first: the case tests nothing";
        ASSERT_GE(pcm.size(), static_cast<size_t>(t.rate * t.frame_bytes));
        const std::optional<int64_t> landed =
            where_in_reference(t, std::vector<uint8_t>(pcm.begin(), pcm.begin() + t.rate * t.frame_bytes),
                               target_us * t.rate / 1000000);
        ASSERT_TRUE(landed) << "the PCM after the seek is not the reference near the target";
        EXPECT_EQ(static_cast<int64_t>(pcm.size()) / t.frame_bytes, t.samples() - *landed);
        EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), t.ref.begin() + *landed * t.frame_bytes))
            << "the PCM from the landing to the end is not the reference";
        EXPECT_NEAR(get_current_position() * t.rate, static_cast<double>(t.samples()), 1.0);
        p.close();
    }
}

}  // namespace
