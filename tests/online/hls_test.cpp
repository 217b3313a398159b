// An HLS playlist (video on demand) of AAC segments over the test server:
// the playlist and every segment come through the library's reads, the PCM
// is what the ffmpeg command decodes from the same URL, and a seek inside
// what has come lands on its target.
#include <android/log.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "online_support.h"
#include "player/player.h"

using namespace online_test;

namespace {

// Nine seconds of a pitch sweep cut into segments of two seconds, in MPEG-TS
// (or SECONDS of it in segments of SEGMENT_SECONDS).
struct HlsFixture {
    tdtest::TempDir dir;
    bool made = false;
    explicit HlsFixture(int seconds = 9, int segment_seconds = 2) {
        std::vector<std::string> argv = tdtest::reference_ffmpeg();
        for (const std::string &arg :
             {std::string("-hide_banner"), std::string("-nostdin"), std::string("-v"), std::string("error"),
              std::string("-y"), std::string("-f"), std::string("lavfi"), std::string("-i"),
              std::string("aevalsrc=0.5*sin(2*PI*(200*t+10*t*t))|0.4*sin(2*PI*(900*t-10*t*t)):s=44100:d=") +
                  std::to_string(seconds),
              std::string("-fflags"), std::string("+bitexact"), std::string("-flags:a"), std::string("+bitexact"),
              std::string("-c:a"), std::string("aac"), std::string("-b:a"), std::string("128k"), std::string("-f"),
              std::string("hls"), std::string("-hls_time"), std::to_string(segment_seconds), std::string("-hls_playlist_type"),
              std::string("vod"), std::string("-hls_segment_filename"), (dir / "seg%d.ts").string(),
              (dir / "track.m3u8").string()})
            argv.push_back(arg);
        const tdtest::CommandResult r = tdtest::run_command(argv);
        made = r.exit_code == 0;
        EXPECT_TRUE(made) << r.err;
    }
};

class Hls : public ::testing::TestWithParam<Scheme> {};

TEST_P(Hls, PlaysAsTheFfmpegCommandDecodesTheSameUrlAndSeeksInside) {
    HlsFixture hls;
    ASSERT_TRUE(hls.made);
    tdtest::HttpServer server(hls.dir.path().string(), tls_for(GetParam()));
    const std::string url = server.url("/track.m3u8");
    const std::vector<uint8_t> reference = tdtest::reference_pcm(url);
    ASSERT_GT(reference.size(), 44100u * 4 * 8);
    const size_t segments_requested_by_ffmpeg = server.requests().size();
    server.clear_requests();

    Player p;
    ASSERT_EQ(p.open(url, 0), 0) << p.log().dump();
    EXPECT_EQ(get_samplerate(), 44100);
    EXPECT_EQ(get_channel(), 2);
    const std::vector<uint8_t> pcm = p.pull_to_end(std::chrono::seconds(30));
    EXPECT_TRUE(tdtest::pcm_equal(pcm, reference));
    // The playlist and each of its segments, as the ffmpeg command asked,
    // each with the library's headers.
    EXPECT_GE(server.requests().size(), 6u);
    EXPECT_LE(server.requests().size(), segments_requested_by_ffmpeg + 2);
    for (const tdtest::Request &r : server.requests()) {
        SCOPED_TRACE(r.target);
        EXPECT_EQ(r.header("User-Agent"), kUserAgent);
        EXPECT_EQ(r.header("Referer"), kReferer);
        // A segment is asked for as itself: never with the playlist's
        // validator, which would make a server answer a range of it whole.
        const std::string if_range = r.header("If-Range");
        if (!if_range.empty()) {
            const std::vector<uint8_t> file = tdtest::read_file((hls.dir / r.path.substr(1)).string());
            const std::string_view bytes(reinterpret_cast<const char *>(file.data()), file.size());
            EXPECT_TRUE(if_range == tdtest::HttpServer::etag_of(bytes) ||
                        if_range == tdtest::HttpServer::last_modified_of(bytes))
                << if_range;
        }
    }

    // Inside what has come: from the sample of that time, AAC restarted
    // within 256 of the decode from the start.
    const int64_t target_us = 5250000;
    seek_to_us(target_us);
    EXPECT_DOUBLE_EQ(get_current_position(), 5.25);
    std::vector<uint8_t> buf(8192), got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < 44100u * 4 && std::chrono::steady_clock::now() < deadline) {
        const int n = get_audio_buf(nullptr, nullptr, nullptr, 8192, buf.data(), 8192);
        ASSERT_GE(n, 0);
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    ASSERT_GE(got.size(), 44100u * 4);
    const size_t from = static_cast<size_t>(target_us * 44100 / 1000000) * 4;
    ASSERT_LE(from + got.size(), reference.size());
    int worst = 0;
    for (size_t i = 0; i + 1 < got.size(); i += 2) {
        const int a = static_cast<int16_t>(got[i] | got[i + 1] << 8);
        const int b = static_cast<int16_t>(reference[from + i] | reference[from + i + 1] << 8);
        worst = std::max(worst, std::abs(a - b));
    }
    EXPECT_LE(worst, 256) << "the PCM after the seek is not the reference at its target";
    p.close();
}

// A live playlist (no end tag) to which segments are added while it plays:
// the input has no end (no duration, no cache file, a window), it plays on
// through the segments added after the open, and ends once the playlist
// says it has.
TEST_P(Hls, ALivePlaylistPlaysOnAsSegmentsAreAdded) {
    HlsFixture hls(12, 1);
    ASSERT_TRUE(hls.made);
    // The VOD playlist's segments, each its EXTINF line and its name.
    std::vector<std::string> segments;
    {
        const std::vector<uint8_t> vod = tdtest::read_file((hls.dir / "track.m3u8").string());
        std::string text(vod.begin(), vod.end()), line, extinf;
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? text.size() : end + 1;
            if (line.rfind("#EXTINF", 0) == 0) extinf = line;
            else if (!line.empty() && line[0] != '#') segments.push_back(extinf + "\n" + line + "\n");
        }
    }
    ASSERT_GE(segments.size(), 10u);
    tdtest::HttpServer server(hls.dir.path().string(), tls_for(GetParam()));
    auto playlist = [&](size_t count, bool ended) {
        std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n";
        for (size_t i = 0; i < count; i++) text += segments[i];
        if (ended) text += "#EXT-X-ENDLIST\n";
        server.serve("/live.m3u8", text);
    };
    playlist(3, false);
    const std::string cache = fresh_path(std::string("live-hls-") + scheme_name(GetParam()));

    Player p;
    p.set_cache_path(cache);
    ASSERT_EQ(p.open(server.url("/live.m3u8"), 1), 0) << p.log().dump();
    EXPECT_EQ(get_duration(), 0);
    EXPECT_TRUE(p.log().contains_prefix(ANDROID_LOG_INFO, server.url("/live.m3u8") + " has no end"));
    std::thread adder([&] {
        for (size_t count = 4; count <= segments.size(); count++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            playlist(count, count == segments.size());
        }
    });
    const std::vector<uint8_t> pcm = p.pull_to_end(std::chrono::seconds(30));
    adder.join();
    // FFmpeg starts a live playlist three segments from its end: all the
    // segments added after the open are played.
    EXPECT_GE(pcm.size(), static_cast<size_t>(44100 * 4) * (segments.size() - 3) * 9 / 10);
    EXPECT_EQ(is_download_over(), 1);
    p.close();
    EXPECT_TRUE(nothing_saved_at(cache));
}

INSTANTIATE_TEST_SUITE_P(Playlists, Hls, kBothSchemes, SchemeName());

}  // namespace
