// What a now-playing screen asks of an online track through the Java class:
// its tags and cover as the downloaded part holds them, and the stretches
// downloaded before, during and after a seek past the download frontier.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "online_support.h"
#include "player/player.h"

using namespace online_test;

namespace {

// The picture as its file stores it, copied out by the ffmpeg command.
std::vector<uint8_t> stored_picture(const std::string &file, const tdtest::TempDir &dir) {
    const std::string out = (dir.path() / "picture").string();
    const tdtest::CommandResult r =
        tdtest::run_command({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", file, "-an", "-c:v", "copy", "-f", "data",
                             "-map", "0:v:0", out});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return tdtest::read_file(out);
}

class TrackInfo : public ::testing::TestWithParam<Scheme> {};

// An MP3 (its cover in ID3v2, 1 MB before the audio) and a FLAC (its
// cover in a PICTURE block): the tags and the picture come as stored, over
// the network as from the file; a track without a cover has none.
TEST_P(TrackInfo, TagsAndCoverOfAnOnlineTrack) {
    const tdtest::TempDir dir;
    tdtest::HttpServer server(tdtest::fixture_dir(), tls_for(GetParam()));
    for (const char *name : {"seek_mp3_cover.mp3", "seek_flac_cover.flac", "mp3_stereo.mp3"}) {
        SCOPED_TRACE(name);
        const std::string file = tdtest::fixture(name);
        Player p;
        ASSERT_EQ(p.open(server.url(std::string("/") + name), 0), 0);
        const std::vector<std::pair<std::string, std::string>> tags = Java::get().get_metadata();
        // The FLAC's encoder wrote no text tag beside its picture.
        EXPECT_EQ(tags.empty(), std::string(name) == "seek_flac_cover.flac");
        for (const auto &[k, v] : tags) {
            SCOPED_TRACE(k);
            EXPECT_TRUE(std::none_of(k.begin(), k.end(), [](unsigned char c) { return std::isupper(c); }));
        }
        const bool covered = std::string(name) != "mp3_stereo.mp3";
        const std::vector<uint8_t> cover = Java::get().get_cover_art();
        if (covered) {
            const std::vector<uint8_t> picture = stored_picture(file, dir);
            ASSERT_GT(picture.size(), 1000u);
            EXPECT_TRUE(cover == picture) << cover.size() << " bytes for " << picture.size();
        } else {
            EXPECT_TRUE(cover.empty());
        }
        p.close();
    }
}

// A FLAC with a seek table from a slow server: one stretch from the start
// while it downloads, two after a seek past the frontier (the start, and
// from the target on), one whole once the gap is filled.
TEST_P(TrackInfo, BufferedRangesAroundASeekPastTheFrontier) {
    const std::string file = tdtest::fixture("seek_flac_table.flac");
    const int64_t size = static_cast<int64_t>(tdtest::read_file(file).size());
    tdtest::HttpServer server(tdtest::fixture_dir(), tls_for(GetParam()));
    tdtest::Fault slow;
    slow.trickle_bytes_per_sec = static_cast<int>(size / 6);
    server.set_fault("/seek_flac_table.flac", slow);
    Player p;
    ASSERT_EQ(p.open(server.url("/seek_flac_table.flac"), 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const int64_t duration = get_duration();
    ASSERT_GT(duration, 0);
    std::vector<std::pair<int64_t, int64_t>> ranges = Java::get().get_buffered_ranges();
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].first, 0);
    EXPECT_LT(ranges[0].second, duration / 2);

    const int64_t target = duration * 7 / 10;
    seek_to_us(target);
    ASSERT_TRUE(tdtest::wait_until([] { return Java::get().get_buffered_ranges().size() == 2; },
                                   std::chrono::seconds(10)))
        << p.log().dump();
    ranges = Java::get().get_buffered_ranges();
    EXPECT_EQ(ranges[0].first, 0);
    EXPECT_LT(ranges[0].second, target);
    EXPECT_LE(ranges[1].first, target);
    EXPECT_GT(ranges[1].first, ranges[0].second);
    EXPECT_GT(ranges[1].second, ranges[1].first);

    ASSERT_TRUE(p.wait_download_end(std::chrono::seconds(30)));
    ranges = Java::get().get_buffered_ranges();
    ASSERT_EQ(ranges.size(), 1u) << "the gap is filled";
    EXPECT_EQ(ranges[0].first, 0);
    EXPECT_NEAR(static_cast<double>(ranges[0].second), static_cast<double>(duration), 1e5);
}

INSTANTIATE_TEST_SUITE_P(Schemes, TrackInfo, kBothSchemes, SchemeName());

}  // namespace
