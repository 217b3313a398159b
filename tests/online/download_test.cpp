// Online tracks with and without auto download over an uncut connection, over
// http and https alike: the cache file, the one completion notice, the
// headers of every request, the inputs that must leave the cache path alone,
// and the cache percentage.
#include <android/log.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "online_support.h"
#include "player/player.h"
#include "soundmill/soundmill.h"

using namespace online_test;

namespace {

struct SavedCase {
    const char *name;
    const char *fixture;
    const char *query;  // appended to the URL; the notice must carry it too
    bool expect_range;  // the demuxer seeks during open (moov at the end)
};
void PrintTo(const SavedCase &c, std::ostream *os) { *os << c.name; }

class AutoDownload : public OverSchemes<SavedCase> {};

TEST_P(AutoDownload, SavesAByteIdenticalCopyAndNotifiesOnceWithTheUrl) {
    const auto &[c, scheme] = GetParam();
    const std::string file = tdtest::fixture(c.fixture);
    const std::vector<uint8_t> served = tdtest::read_file(file);
    tdtest::HttpServer server(tdtest::fixture_dir(), tls_for(scheme));
    const std::string url = server.url(std::string("/") + c.fixture) + c.query;
    const std::string cache = fresh_path(std::string("saved-") + c.name + scheme_name(scheme));

    Player p;
    p.set_cache_path(cache);
    ASSERT_EQ(p.open(url, 1), 0);
    EXPECT_TRUE(tdtest::pcm_equal(p.pull_to_end(), tdtest::reference_pcm(file)));
    ASSERT_TRUE(p.wait_download_end());
    EXPECT_EQ(is_download_over(), 1);
    EXPECT_TRUE(holds_copy(cache, served));

    const std::vector<Notice> got = notices();
    ASSERT_EQ(got.size(), 1u) << p.log().dump();
    EXPECT_EQ(got[0].url, url);
    EXPECT_TRUE(got[0].on_download_thread);
    EXPECT_TRUE(p.log().contains(ANDROID_LOG_INFO, "notify_auto_download_success. filepath = " + url));

    const std::vector<tdtest::Request> requests = server.requests();
    EXPECT_TRUE(carry_service_headers(requests));
    if (c.expect_range) {
        bool ranged = std::any_of(requests.begin(), requests.end(), [](const tdtest::Request &r) {
            return !r.range.empty() && r.range != "bytes=0-";
        });
        EXPECT_TRUE(ranged) << "the demuxer was expected to jump:" << describe(requests);
    }

    // Closing the saving again, as close and the crash handler may, keeps
    // the finished file as it is.
    ffclose_save_http_file();
    ffclose_save_http_file();
    p.close();
    EXPECT_TRUE(holds_copy(cache, served));
    EXPECT_EQ(notices().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Tracks, AutoDownload,
    ::testing::Combine(::testing::Values(SavedCase{"Mp3", "mp3_stereo.mp3", "", false},
                                         SavedCase{"Mp3WithQuery", "mp3_long.mp3", "?id=7&quality=high", false},
                                         SavedCase{"M4aMoovAtTheEnd", "aac_long.m4a", "", true},
                                         SavedCase{"Flac", "flac16.flac", "", false}),
                       kBothSchemes),
    CaseOverSchemeName());

// Inputs that must leave whatever is at the cache path as it was: a file
// there before the open is neither truncated, rewritten nor removed.
struct UntouchedCase {
    const char *name;
    enum Kind { kOnlineNoAutoDownload, kHttpOutsideTheDomain, kLocalFile } kind;
    int auto_download;
};
void PrintTo(const UntouchedCase &c, std::ostream *os) { *os << c.name; }

class CachePathUntouched : public OverSchemes<UntouchedCase> {};

TEST_P(CachePathUntouched, KeepsWhatIsThere) {
    const auto &[c, scheme] = GetParam();
    const std::string file = tdtest::fixture("mp3_stereo.mp3");
    tdtest::HttpServer server(tdtest::fixture_dir(), tls_for(scheme));
    std::string input;
    switch (c.kind) {
    case UntouchedCase::kOnlineNoAutoDownload: input = server.url("/mp3_stereo.mp3"); break;
    case UntouchedCase::kHttpOutsideTheDomain: input = server.url_with_host("localhost", "/mp3_stereo.mp3"); break;
    case UntouchedCase::kLocalFile: input = file; break;
    }
    const std::string cache = fresh_path(std::string("untouched-") + c.name + scheme_name(scheme));
    const std::string sentinel = "an earlier track's cache file\n";
    tdtest::write_file(cache, sentinel);

    Player p;
    p.set_cache_path(cache);
    ASSERT_EQ(p.open(input, c.auto_download), 0);
    EXPECT_TRUE(tdtest::pcm_equal(p.pull_to_end(), tdtest::reference_pcm(file)));
    ASSERT_TRUE(p.wait_download_end());
    EXPECT_EQ(is_download_over(), 1);
    EXPECT_FALSE(p.log().contains(ANDROID_LOG_DEBUG, "auto download online file"));
    switch (c.kind) {
    case UntouchedCase::kOnlineNoAutoDownload:
        EXPECT_TRUE(p.log().contains(ANDROID_LOG_INFO, "online audio"));
        EXPECT_TRUE(carry_service_headers(server.requests()));
        break;
    case UntouchedCase::kHttpOutsideTheDomain:
        // Offline, but a URL: the tag test is not tried on it.
        EXPECT_TRUE(p.log().contains(ANDROID_LOG_INFO, "offline audio"));
        EXPECT_TRUE(p.log().contains(ANDROID_LOG_INFO, "not mix audio"));
        EXPECT_FALSE(p.log().contains(ANDROID_LOG_ERROR, "Could not open pr_mix mp3")) << p.log().dump();
        EXPECT_EQ(get_cache_percent(), 100);
        EXPECT_TRUE(carry_service_headers(server.requests()));
        break;
    case UntouchedCase::kLocalFile:
        EXPECT_TRUE(p.log().contains(ANDROID_LOG_INFO, "offline audio"));
        EXPECT_EQ(get_cache_percent(), 100);
        EXPECT_TRUE(server.requests().empty());
        break;
    }
    p.close();
    EXPECT_EQ(file_bytes(cache), std::vector<uint8_t>(sentinel.begin(), sentinel.end()));
    EXPECT_TRUE(notices().empty());
}

// A local file is the same over either scheme; it runs once.
INSTANTIATE_TEST_SUITE_P(
    Inputs, CachePathUntouched,
    ::testing::Combine(::testing::Values(UntouchedCase{"OnlineWithoutAutoDownload",
                                                       UntouchedCase::kOnlineNoAutoDownload, 0},
                                         UntouchedCase{"OutsideTheDomain", UntouchedCase::kHttpOutsideTheDomain, 1}),
                       kBothSchemes),
    CaseOverSchemeName());
INSTANTIATE_TEST_SUITE_P(Local, CachePathUntouched,
                         ::testing::Combine(::testing::Values(UntouchedCase{"LocalFile", UntouchedCase::kLocalFile, 1}),
                                            ::testing::Values(Scheme::kHttp)),
                         [](const auto &info) { return std::string(std::get<0>(info.param).name); });

// The percentage that Java polls while a slow server delivers.
class CachePercent : public ::testing::TestWithParam<Scheme> {};

TEST_P(CachePercent, ClimbsWhileTheDownloadRuns) {
    const std::string file = tdtest::fixture("mp3_stereo.mp3");
    const std::vector<uint8_t> served = tdtest::read_file(file);
    tdtest::HttpServer server(tdtest::fixture_dir(), tls_for(GetParam()));
    tdtest::Fault slow;
    slow.trickle_bytes_per_sec = 64 * 1024;  // about a second for the track
    server.set_fault("/mp3_stereo.mp3", slow);
    const std::string cache = fresh_path(std::string("climbing") + scheme_name(GetParam()) + ".mp3");

    Player p;
    p.set_cache_path(cache);
    ASSERT_EQ(p.open(server.url("/mp3_stereo.mp3"), 1), 0);
    std::vector<int> during;
    while (!p.download_ended()) {
        during.push_back(Java::get().get_cache_percent());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_LT(during.size(), 2000u) << "the download did not end";
    }
    const int final_pct = Java::get().get_cache_percent();
    EXPECT_EQ(is_download_over(), 1);

    EXPECT_TRUE(std::is_sorted(during.begin(), during.end())) << ::testing::PrintToString(during);
    std::vector<int> between;
    for (int v : during)
        if (v > 0 && v < 100 && (between.empty() || between.back() != v)) between.push_back(v);
    EXPECT_GE(between.size(), 5u) << "too few steps seen while downloading: " << ::testing::PrintToString(during);
    // The bytes delivered against the announced size: a whole download is
    // exactly 100, whatever the container's headers.
    EXPECT_EQ(final_pct, 100);
    EXPECT_TRUE(holds_copy(cache, served));
    EXPECT_EQ(notices().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Servers, CachePercent, kBothSchemes, SchemeName());

// Without Content-Length the end of the resource cannot be told from a cut:
// the track plays, but the download never counts as saved.
struct UnknownSizeCase {
    const char *name;
    int trickle_bytes_per_sec;
};
void PrintTo(const UnknownSizeCase &c, std::ostream *os) { *os << c.name; }

class UnknownSize : public OverSchemes<UnknownSizeCase> {};

// FFmpeg's own decode of FILE read as a stream that cannot seek, as the
// player reads a response without a length (the MP3 demuxer then cannot find
// the end padding to trim).
std::vector<uint8_t> streamed_reference_pcm(const std::string &file) {
    const std::vector<uint8_t> bytes = tdtest::read_file(file);
    std::vector<std::string> argv = tdtest::reference_ffmpeg();
    argv.insert(argv.end(), {"-v", "error", "-i", "pipe:0", "-f", "s16le", "-acodec", "pcm_s16le", "-"});
    tdtest::CommandResult r = tdtest::run_command(argv, std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
    return std::vector<uint8_t>(r.out.begin(), r.out.end());
}

TEST_P(UnknownSize, PlaysToTheEndButLeavesNoCacheFile) {
    const auto &[c, scheme] = GetParam();
    const std::string file = tdtest::fixture("mp3_stereo.mp3");
    tdtest::HttpServer server(tdtest::fixture_dir(), tls_for(scheme));
    tdtest::Fault chunked;
    chunked.no_content_length = true;
    chunked.trickle_bytes_per_sec = c.trickle_bytes_per_sec;
    server.set_fault("/mp3_stereo.mp3", chunked);
    const std::string cache = fresh_path(std::string("unknown-size-") + c.name + scheme_name(scheme));

    Player p;
    p.set_cache_path(cache);
    ASSERT_EQ(p.open(server.url("/mp3_stereo.mp3"), 1), 0);
    std::vector<int> seen;
    std::thread poll([&] {
        while (!p.download_ended()) {
            seen.push_back(get_cache_percent());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<uint8_t> pcm = p.pull_to_end();
    poll.join();
    EXPECT_TRUE(tdtest::pcm_equal(pcm, streamed_reference_pcm(file)));
    EXPECT_EQ(is_download_over(), 1);
    // A body without a length may have no end: the percentage is the share
    // of the read-ahead bound held while it comes, all of it once it ended.
    EXPECT_EQ(Java::get().get_cache_percent(), 100);
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int v) { return v >= 0 && v <= 100; }))
        << ::testing::PrintToString(seen);
    // No cache file was ever begun.
    EXPECT_TRUE(nothing_saved_at(cache));
    EXPECT_TRUE(p.log().contains(ANDROID_LOG_INFO, "auto download of " + server.url("/mp3_stereo.mp3") +
                                                       ": the stream has no end, so no cache file is kept"));
    p.close();
    EXPECT_TRUE(nothing_saved_at(cache));
    EXPECT_TRUE(notices().empty());
    EXPECT_TRUE(carry_service_headers(server.requests()));
}

INSTANTIATE_TEST_SUITE_P(Servers, UnknownSize,
                         ::testing::Combine(::testing::Values(UnknownSizeCase{"Fast", 0},
                                                              UnknownSizeCase{"Slow", 96 * 1024}),
                                            kBothSchemes),
                         CaseOverSchemeName());

// Downloads that end without the whole resource in the cache file: nothing
// is left at the cache path and nothing is reported.
struct ShortCase {
    const char *name;
    enum Kind { kClosedMidway, kCacheDirMissing, kNoCachePath } kind;
};
void PrintTo(const ShortCase &c, std::ostream *os) { *os << c.name; }

class DownloadEndsShort : public OverSchemes<ShortCase> {};

TEST_P(DownloadEndsShort, LeavesNoFileAndReportsNothing) {
    const auto &[c, scheme] = GetParam();
    const std::string file = tdtest::fixture("mp3_long.mp3");
    tdtest::HttpServer server(tdtest::fixture_dir(), tls_for(scheme));
    if (c.kind == ShortCase::kClosedMidway) {
        tdtest::Fault slow;
        slow.trickle_bytes_per_sec = 200 * 1024;  // a little over two seconds for the track
        server.set_fault("/mp3_long.mp3", slow);
    }
    std::string cache = fresh_path(std::string("short-") + c.name + scheme_name(scheme));
    if (c.kind == ShortCase::kCacheDirMissing) cache = tdtest::temp_dir() + "/no-such-dir/track.mp3";

    Player p;
    p.set_cache_path(c.kind == ShortCase::kNoCachePath ? std::string() : cache);
    ASSERT_EQ(p.open(server.url("/mp3_long.mp3"), 1), 0);
    switch (c.kind) {
    case ShortCase::kClosedMidway:
        // A third of the track is in; the file it is written into (sparse, as the
        // end was read during the open) is being filled, and the cache path
        // has nothing yet.
        ASSERT_TRUE(tdtest::wait_until([] { return get_cache_percent() >= 30; }, std::chrono::seconds(10)))
            << "the download never got going";
        EXPECT_GT(tdtest::download_file_bytes(cache), 0);
        EXPECT_TRUE(no_file_at(cache));
        EXPECT_FALSE(p.download_ended());
        p.close();
        break;
    case ShortCase::kCacheDirMissing:
        EXPECT_TRUE(p.log().contains_prefix(ANDROID_LOG_ERROR, "cannot open cache file " + cache));
        [[fallthrough]];
    case ShortCase::kNoCachePath:
        // The track itself plays whole.
        EXPECT_TRUE(tdtest::pcm_equal(p.pull_to_end(), tdtest::reference_pcm(file)));
        EXPECT_EQ(is_download_over(), 1);
        EXPECT_TRUE(p.log().contains(ANDROID_LOG_WARN, "auto download ended short, not reported"));
        p.close();
        break;
    }
    EXPECT_TRUE(nothing_saved_at(cache));
    EXPECT_TRUE(notices().empty());
}

INSTANTIATE_TEST_SUITE_P(Downloads, DownloadEndsShort,
                         ::testing::Combine(::testing::Values(ShortCase{"ClosedMidway", ShortCase::kClosedMidway},
                                                              ShortCase{"CacheDirMissing", ShortCase::kCacheDirMissing},
                                                              ShortCase{"NoCachePath", ShortCase::kNoCachePath}),
                                            kBothSchemes),
                         CaseOverSchemeName());

// Small resources that the open reads whole but cannot play: the open fails
// with its code, and the cache file that held them goes with it.
struct UnplayableCase {
    const char *name;
    const char *fixture;
    int open_code;
    const char *error_line;
};
void PrintTo(const UnplayableCase &c, std::ostream *os) { *os << c.name; }

class UnplayableOnline : public OverSchemes<UnplayableCase> {};

TEST_P(UnplayableOnline, OpenFailsAndLeavesNoCacheFile) {
    const auto &[c, scheme] = GetParam();
    tdtest::HttpServer server(tdtest::fixture_dir(), tls_for(scheme));
    const std::string cache = fresh_path(std::string("unplayable-") + c.name + scheme_name(scheme));

    Player p;
    p.set_cache_path(cache);
    EXPECT_EQ(p.open(server.url(std::string("/") + c.fixture), 1), c.open_code);
    EXPECT_TRUE(p.log().contains_prefix(ANDROID_LOG_ERROR, c.error_line)) << p.log().dump();
    EXPECT_TRUE(p.log().contains(ANDROID_LOG_DEBUG, "auto download online file"));
    EXPECT_TRUE(nothing_saved_at(cache));
    p.close();
    EXPECT_TRUE(nothing_saved_at(cache));
    EXPECT_TRUE(notices().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Tracks, UnplayableOnline,
    ::testing::Combine(
        ::testing::Values(UnplayableCase{"NoAudioStream", "video_only.mkv", -3, "no audio stream"},
                          UnplayableCase{"NoDecoder", "no_decoder.wav", -4, "error , pCodec is null & codec_id is "}),
        kBothSchemes),
    CaseOverSchemeName());

#if !defined(__SANITIZE_ADDRESS__)
// Heap in use, from the C library's allocator.
size_t heap_in_use_bytes() { return mallinfo2().uordblks; }

// What the heap grows by while INPUT is opened and read to its end, and
// SETTLED (if any) says the rest of what the open set going is over.
size_t heap_growth_of_download(const std::string &input, const std::function<bool()> &settled = nullptr) {
    Player p;
    const size_t before = heap_in_use_bytes();
    EXPECT_EQ(p.open(input, 0), 0) << input;
    EXPECT_TRUE(p.wait_download_end());
    if (settled) {
        EXPECT_TRUE(tdtest::wait_until(settled, std::chrono::milliseconds(3000)));
    }
    const size_t after = heap_in_use_bytes();
    return after > before ? after - before : 0;
}
#endif

// An online track that is not saved keeps its packets and nothing more: the
// bytes read before saving could start are dropped once the open is past.
TEST(OnlineWithoutAutoDownload, HoldsNoSecondCopyOfTheTrack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps no statistics";
#else
    const std::string file = tdtest::fixture("flac_long.flac");
    const size_t track_bytes = tdtest::read_file(file).size();
    tdtest::HttpServer server(tdtest::fixture_dir());
    const size_t local = heap_growth_of_download(file);
    // The server answers the HEAD that makes a connection ahead for the
    // next track with the file in memory (in this process) for a moment.
    const auto head_answered = [&] {
        for (const tdtest::Request &r : server.requests())
            if (r.method == "HEAD") {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return true;
            }
        return false;
    };
    const size_t online = heap_growth_of_download(server.url("/flac_long.flac"), head_answered);
    EXPECT_LT(online, local + track_bytes / 2)
        << "online " << online << " bytes, local " << local << " bytes, track " << track_bytes << " bytes";
#endif
}

}  // namespace
