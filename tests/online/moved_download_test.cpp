// Seeks past what an online track has downloaded: the download moves to the
// target (FFmpeg's own seek, a range request), the PCM from there is the
// reference by the container's rules, and once the moved download has
// reached the end the gap is filled, so that the cache file comes out whole,
// with one notice, and the queue holds the track as an uncut download does.
#include <android/log.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "nginx_server.h"
#include "online_support.h"
#include "player/player.h"
#include "soundmill/soundmill.h"
#include "soundmill/test_hooks.h"

using namespace online_test;
using Clock = std::chrono::steady_clock;
using tdtest::Fault;

namespace {

// How the PCM after the seek must meet the reference decode from the target.
enum class Landing {
    kExact,     // byte for byte from sample floor(t x rate / 1e6)
    kClose,     // every sample within kCloseBound of it (AAC, Opus restarted)
    kEstimate,  // the reference byte for byte, from a sample within 1 s of it
};
constexpr int kCloseBound = 256;

struct MoveCase {
    const char *name;
    const char *fixture;
    Landing landing;
    // Where the seek goes, as a share of the duration: Ogg's demuxer reads
    // the last 64 KB at the open (for the duration), which a target must
    // stay before to need the network.
    int target_percent = 75;
};
void PrintTo(const MoveCase &c, std::ostream *os) { *os << c.name; }

const MoveCase kFormats[] = {
    // Constant bitrate behind a 1 MB cover: the demuxer's arithmetic puts
    // the first frame one frame off; its byte tells the frame.
    {"Mp3Cbr", "seek_mp3_cover.mp3", Landing::kExact},
    {"Mp3VbrXing", "seek_mp3_vbr.mp3", Landing::kEstimate},
    {"Flac", "seek_flac.flac", Landing::kExact},
    {"M4a", "seek_aac.m4a", Landing::kClose},
    {"OggVorbis", "seek_vorbis_long.ogg", Landing::kExact, 50},
    {"Opus", "seek_opus.opus", Landing::kClose, 50},
    // libFLAC's encoder, with a seek table: the guesses start from its points.
    {"FlacSeekTable", "seek_flac_table.flac", Landing::kExact},
    // Its bytes nearly all in the second half: the first guess lands past a
    // target there, and the reader goes on through the bytes it brought.
    {"FlacUneven", "seek_flac_uneven.flac", Landing::kExact, 60},
};

// The whole file comes in about this long, so that a seek soon after the
// open is far past the frontier.
constexpr int kDownloadSeconds = 8;
constexpr auto kLongWait = std::chrono::seconds(40);

int64_t sample_of(const Reference &ref, int64_t position_us) { return position_us * ref.rate / 1000000; }

// Where GOT begins in the reference: FROM for the exact and close rules (or
// nullopt when it does not match there), the sample within a second of it
// where GOT matches byte for byte for an estimate.
std::optional<int64_t> landing_sample(const Reference &ref, const std::vector<uint8_t> &got, int64_t from,
                                      Landing landing) {
    const size_t fb = static_cast<size_t>(ref.frame_bytes());
    auto fits_at = [&](int64_t at) {
        const size_t off = static_cast<size_t>(at) * fb;
        return at >= 0 && off + got.size() <= ref.pcm.size();
    };
    if (landing == Landing::kExact) {
        if (!fits_at(from)) return std::nullopt;
        const size_t off = static_cast<size_t>(from) * fb;
        return std::memcmp(got.data(), ref.pcm.data() + off, got.size()) == 0 ? std::optional(from) : std::nullopt;
    }
    if (landing == Landing::kClose) {
        if (!fits_at(from)) return std::nullopt;
        const size_t off = static_cast<size_t>(from) * fb;
        for (size_t i = 0; i + 1 < got.size(); i += 2) {
            const int a = static_cast<int16_t>(got[i] | got[i + 1] << 8);
            const int b = static_cast<int16_t>(ref.pcm[off + i] | ref.pcm[off + i + 1] << 8);
            if (std::abs(a - b) > kCloseBound) return std::nullopt;
        }
        return from;
    }
    for (int64_t d = 0; d <= ref.rate; d++) {
        for (int64_t at : {from - d, from + d}) {
            if (!fits_at(at)) continue;
            const size_t off = static_cast<size_t>(at) * fb;
            if (std::memcmp(got.data(), ref.pcm.data() + off, got.size()) == 0) return at;
        }
    }
    return std::nullopt;
}

// Pulls until at least BYTES of PCM have come (the first pulls may find
// nothing while the moved download has not brought the target); all of it.
std::vector<uint8_t> pull_bytes(size_t bytes, std::chrono::milliseconds timeout = kLongWait) {
    constexpr int kRequestBytes = 8192;
    std::vector<uint8_t> buf(kRequestBytes + 65536);
    std::vector<uint8_t> out;
    const auto deadline = Clock::now() + timeout;
    while (out.size() < bytes && Clock::now() < deadline) {
        const int n = get_audio_buf(nullptr, nullptr, nullptr, kRequestBytes, buf.data(), static_cast<int>(buf.size()));
        if (n < 0) {
            ADD_FAILURE() << "get_audio_buf failed with " << n;
            break;
        }
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
}

// A seek that leaves no doubt where the PCM must begin: the target is
// checked on a second of PCM.
::testing::AssertionResult lands(const Reference &ref, const std::vector<uint8_t> &got, int64_t position_us,
                                 Landing landing, int64_t *landed) {
    if (got.size() < static_cast<size_t>(ref.rate * ref.frame_bytes()))
        return ::testing::AssertionFailure() << "only " << got.size() << " bytes of PCM after the seek";
    const std::optional<int64_t> at = landing_sample(ref, got, sample_of(ref, position_us), landing);
    if (!at) return ::testing::AssertionFailure() << "the PCM after the seek to " << position_us << " us is not the reference there";
    *landed = *at;
    return ::testing::AssertionSuccess();
}

size_t requests_so_far(const tdtest::HttpServer &server, const std::string &path) {
    return server.requests_for(path).size();
}

// The track served slowly enough that a seek soon after the open is past
// what has arrived, and its uncut download as the measure.
struct Paced {
    tdtest::HttpServer server;
    ServedTrack track;
    Reference ref;
    Paced(const MoveCase &c, Scheme scheme, Fault fault = {}) : server(tdtest::fixture_dir(), tls_for(scheme)) {
        track = play_uncut(server, c.fixture, std::string("move-") + c.name);
        ref = reference_of(track.file);
        clear_notices();
        server.clear_requests();
        fault.trickle_bytes_per_sec = static_cast<int>(track.bytes.size() / kDownloadSeconds);
        server.set_fault(track.path, fault);
    }
    int64_t size_bytes() const { return static_cast<int64_t>(track.bytes.size()); }
};

// Opens the paced track with auto download into CACHE and seeks to
// PERCENT of it a moment later (BEFORE_SEEK, if given, runs just before the
// seek): the seek returns at once, the position reads its time, and the
// download moves.
int64_t open_and_move(Player &p, const Paced &paced, const std::string &cache, int percent,
                      const std::function<void()> &before_seek = {}) {
    p.set_cache_path(cache);
    EXPECT_EQ(p.open(paced.track.url, 1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (before_seek) before_seek();
    const int64_t target_us = get_duration() * percent / 100;
    const auto seek_start = Clock::now();
    seek_to_us(target_us);
    EXPECT_LT(Clock::now() - seek_start, std::chrono::milliseconds(100)) << "the seek waited for the network";
    EXPECT_DOUBLE_EQ(get_current_position(), static_cast<double>(target_us) / 1e6);
    EXPECT_EQ(is_download_over(), 0) << "the track came whole before the seek: the case tests nothing";
    EXPECT_TRUE(p.log().contains_prefix(ANDROID_LOG_INFO, "seek to " + std::to_string(target_us) + ": not downloaded yet, the download moves"))
        << p.log().dump();
    return target_us;
}

// The track played on from LANDED to its end, and the download whole: the
// cache file, one notice, the queue as an uncut download has it.
void expect_whole_from(Player &p, const Paced &paced, const MoveCase &c, const std::string &cache,
                       std::vector<uint8_t> pcm, int64_t landed) {
    ASSERT_TRUE(p.wait_download_end(kLongWait)) << p.log().dump();
    EXPECT_EQ(is_download_over(), 1) << p.log().dump();
    const std::vector<uint8_t> rest = p.pull_to_end(kLongWait);
    pcm.insert(pcm.end(), rest.begin(), rest.end());
    const Reference &ref = paced.ref;
    EXPECT_TRUE(landing_sample(ref, pcm, landed, c.landing == Landing::kClose ? Landing::kClose : Landing::kExact))
        << "the PCM from the landing to the end is not the reference";
    EXPECT_EQ(static_cast<int64_t>(pcm.size()) / ref.frame_bytes(), ref.samples() - landed);
    EXPECT_EQ(queued_packets(), paced.track.uncut.packets);
    EXPECT_TRUE(holds_copy(cache, paced.track.bytes));
    EXPECT_EQ(notices().size(), 1u);
}

class MovedDownload : public OverSchemes<MoveCase> {};

// A seek far into the track a moment after the open: the PCM
// comes from there, the position reads the time asked for; the rest plays
// on to the end while the gap is filled behind it; then a seek back into
// the filled gap needs no request.
TEST_P(MovedDownload, LandsAtTheTargetAndFillsTheGap) {
    const MoveCase &c = std::get<0>(GetParam());
    Paced paced(c, std::get<1>(GetParam()));
    ASSERT_FALSE(HasFailure());
    const Reference &ref = paced.ref;
    const std::string cache = fresh_path(std::string("moved-") + c.name);
    Player p;
    const int64_t target_us = open_and_move(p, paced, cache, c.target_percent);
    const int percent_at_seek = get_cache_percent();
    const std::vector<uint8_t> first = pull_bytes(static_cast<size_t>(ref.rate * ref.frame_bytes()));
    int64_t landed = -1;
    ASSERT_TRUE(lands(ref, first, target_us, c.landing, &landed)) << p.log().dump();
    // The moved download's bytes count as they come, and the percentage
    // never falls; it is 100 only when every byte is there.
    const int percent_at_landing = get_cache_percent();
    EXPECT_LE(percent_at_seek, percent_at_landing);
    EXPECT_LT(percent_at_landing, 100);

    // The rest of the track, after the download has filled the gap.
    expect_whole_from(p, paced, c, cache, first, landed);
    // Every request ends where it was asked to: nothing is taken for a cut.
    EXPECT_FALSE(p.log().contains_prefix(ANDROID_LOG_WARN, "input failed at byte")) << p.log().dump();
    // The position counts the track's own time by the end, also after a
    // landing on an estimate.
    EXPECT_NEAR(get_current_position(), static_cast<double>(ref.samples()) / ref.rate, 1e-3);
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0].url, paced.track.url);
    EXPECT_EQ(get_cache_percent(), 100);

    // Into what was the gap: the queue has it, and the server hears nothing.
    const size_t requests = requests_so_far(paced.server, paced.track.path);
    const int64_t back_us = get_duration() / 3;
    seek_to_us(back_us);
    const std::vector<uint8_t> back = pull_bytes(static_cast<size_t>(ref.rate * ref.frame_bytes()));
    int64_t back_landed = -1;
    EXPECT_TRUE(lands(ref, back, back_us, c.landing == Landing::kEstimate ? Landing::kExact : c.landing, &back_landed));
    EXPECT_EQ(requests_so_far(paced.server, paced.track.path), requests);
}

INSTANTIATE_TEST_SUITE_P(Formats, MovedDownload, ::testing::Combine(::testing::ValuesIn(kFormats), kBothSchemes),
                         CaseOverSchemeName());

// What may happen to a moved download, on a track of each way of seeking
// that a range request serves at once.
const MoveCase kEventCases[] = {kFormats[0], kFormats[2], kFormats[3]};
class MovedDownloadEvents : public OverSchemes<MoveCase> {};

// A second seek into the gap, before the first demuxer has filled it,
// moves the download again; the track still comes out whole.
TEST_P(MovedDownloadEvents, ASeekIntoTheGapMovesAgain) {
    const MoveCase &c = std::get<0>(GetParam());
    Paced paced(c, std::get<1>(GetParam()));
    ASSERT_FALSE(HasFailure());
    const Reference &ref = paced.ref;
    const std::string cache = fresh_path(std::string("again-") + c.name);
    Player p;
    const int64_t first_us = open_and_move(p, paced, cache, 80);
    int64_t landed = -1;
    ASSERT_TRUE(lands(ref, pull_bytes(static_cast<size_t>(ref.rate * ref.frame_bytes())), first_us, c.landing, &landed));

    const int64_t gap_us = get_duration() * 3 / 5;
    seek_to_us(gap_us);
    // The first demuxer may have filled the gap meanwhile: what its
    // connection had brought is kept each time the moved download takes the
    // thread, and behind a large cover (the MP3) the whole audio is a few
    // hundred KB. Then there is nothing to move to, and nothing to test.
    if (!p.log().contains_prefix(ANDROID_LOG_INFO,
                                 "seek to " + std::to_string(gap_us) + ": not downloaded yet, the download moves"))
        GTEST_SKIP() << "the gap was filled already: " << p.log().dump();
    EXPECT_DOUBLE_EQ(get_current_position(), static_cast<double>(gap_us) / 1e6);
    const std::vector<uint8_t> second = pull_bytes(static_cast<size_t>(ref.rate * ref.frame_bytes()));
    ASSERT_TRUE(lands(ref, second, gap_us, c.landing, &landed)) << p.log().dump();
    expect_whole_from(p, paced, c, cache, second, landed);
}

// A listener who plays the moved range to the end before the gap is filled
// hears the track's end as it is: the last frame trimmed as in a decode
// from the start.
TEST_P(MovedDownloadEvents, TheMovedRangePlaysToTheEndBeforeTheGapIsFilled) {
    const MoveCase &c = std::get<0>(GetParam());
    Paced paced(c, std::get<1>(GetParam()));
    ASSERT_FALSE(HasFailure());
    const Reference &ref = paced.ref;
    const std::string cache = fresh_path(std::string("to-end-") + c.name);
    Player p;
    const int64_t target_us = open_and_move(p, paced, cache, 75);
    const int64_t from = sample_of(ref, target_us);
    const std::vector<uint8_t> pcm = pull_bytes(static_cast<size_t>((ref.samples() - from) * ref.frame_bytes()));
    EXPECT_EQ(is_download_over(), 0) << "the gap was filled first: the case tests nothing";
    EXPECT_TRUE(landing_sample(ref, pcm, from, c.landing));
    EXPECT_EQ(static_cast<int64_t>(pcm.size()) / ref.frame_bytes(), ref.samples() - from);
    EXPECT_EQ(pull_bytes(1, std::chrono::milliseconds(200)).size(), 0u) << "PCM past the end of the track";
    expect_whole_from(p, paced, c, cache, pcm, from);
}

// The network goes away in the middle of the moved download for longer than
// FFmpeg's own reconnect bridges: it is taken up at the byte where it was cut.
TEST_P(MovedDownloadEvents, AnOutageIsWaitedOut) {
    const MoveCase &c = std::get<0>(GetParam());
    Fault outage;
    outage.outage_ms = 6000;
    outage.outage_mode = Fault::Outage::kDrop;
    Paced paced(c, std::get<1>(GetParam()), outage);
    ASSERT_FALSE(HasFailure());
    Fault fault = outage;
    fault.trickle_bytes_per_sec = static_cast<int>(paced.size_bytes() / kDownloadSeconds);
    // Inside every case's moved range: the MP3 behind a 1 MB cover has its
    // target at 96% of the file, and its first reader goes on from the
    // cover's end (kept from the open) past 90% before the seek.
    fault.outage_at_bytes = paced.size_bytes() * 98 / 100;
    const Reference &ref = paced.ref;
    const std::string cache = fresh_path(std::string("outage-moved-") + c.name);
    Player p;
    // Armed for the requests made from the seek on: the first reader's
    // response, made at the open, could reach the byte first (an MP3 whose
    // cover takes most of the file brings it there while it opens).
    const int64_t target_us =
        open_and_move(p, paced, cache, 75, [&] { paced.server.set_fault(paced.track.path, fault); });
    const std::vector<uint8_t> first = pull_bytes(static_cast<size_t>(ref.rate * ref.frame_bytes()));
    int64_t landed = -1;
    ASSERT_TRUE(lands(ref, first, target_us, c.landing, &landed)) << p.log().dump();
    expect_whole_from(p, paced, c, cache, first, landed);
    EXPECT_EQ(paced.server.outages_begun(), 1);
    EXPECT_TRUE(has_range_from(paced.server.requests_for(paced.track.path), fault.outage_at_bytes));
}

// A stop or a close while the moved download runs returns at once and
// leaves nothing at the cache path.
TEST_P(MovedDownloadEvents, StopAndCloseReturnAtOnce) {
    const MoveCase &c = std::get<0>(GetParam());
    for (const bool stop_first : {false, true}) {
        SCOPED_TRACE(stop_first ? "stopImmediately, then closeAudioPlayer" : "closeAudioPlayer");
        Paced paced(c, std::get<1>(GetParam()));
        ASSERT_FALSE(HasFailure());
        const std::string cache = fresh_path(std::string("stop-moved-") + c.name);
        Player p;
        open_and_move(p, paced, cache, 75);
        ASSERT_FALSE(pull_bytes(1).empty()) << p.log().dump();
        const auto start = Clock::now();
        if (stop_first) Java::get().stop_immediately();
        p.close();
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
        EXPECT_TRUE(nothing_saved_at(cache));
        EXPECT_TRUE(notices().empty());
    }
}

// Each byte comes once through a move and the gap filled after it, with a
// cache file and without one (the bytes are kept in an unnamed file of the
// store directory then): the readers take from the network no byte they
// took before. (The server also sends what was in flight when a connection
// was dropped; nobody reads it, and how much it is depends on the reader's
// pace, not on what the player asks for.)
TEST_P(MovedDownloadEvents, NoByteIsFetchedTwice) {
    const MoveCase &c = std::get<0>(GetParam());
    for (const bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "with a cache file" : "without a cache file");
        Paced paced(c, std::get<1>(GetParam()));
        const int64_t sent_before = paced.server.body_bytes_sent();
        Player p;
        if (cached) p.set_cache_path(fresh_path(std::string("once-") + c.name));
        ASSERT_EQ(p.open(paced.track.url, cached ? 1 : 0), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int64_t target_us = get_duration() * 3 / 4;
        seek_to_us(target_us);
        EXPECT_TRUE(p.log().contains_prefix(ANDROID_LOG_INFO, "seek to " + std::to_string(target_us) + ": not downloaded yet, the download moves"))
            << p.log().dump();
        int64_t landed = -1;
        ASSERT_TRUE(lands(paced.ref, pull_bytes(static_cast<size_t>(paced.ref.rate * paced.ref.frame_bytes())), target_us,
                          c.landing, &landed))
            << p.log().dump();
        ASSERT_TRUE(p.wait_download_end(kLongWait)) << p.log().dump();
        // Every request ends where it was asked to: nothing is taken for a cut.
        EXPECT_FALSE(p.log().contains_prefix(ANDROID_LOG_WARN, "input failed at byte")) << p.log().dump();
        EXPECT_EQ(sm_bytes_delivered(), paced.size_bytes());
        EXPECT_EQ(sm_test_bytes_received(), sm_bytes_delivered())
            << "bytes came twice; requests:\n" << describe(paced.server.requests_for(paced.track.path));
        EXPECT_GE(paced.server.body_bytes_sent() - sent_before, paced.size_bytes());
        p.close();
    }
}

// A seek does not wait for what the old position's connection is doing:
// the first connection stalls right after the open (for longer than the
// test runs), range requests on other connections are answered as before, and
// the first PCM after a seek far past the frontier comes well within a
// second, from the target; a close then returns at once.
TEST_P(MovedDownloadEvents, ASeekDoesNotWaitForAStalledConnection) {
    const MoveCase &c = std::get<0>(GetParam());
    Paced paced(c, std::get<1>(GetParam()));
    ASSERT_FALSE(HasFailure());
    Player p;
    ASSERT_EQ(p.open(paced.track.url, 0), 0) << p.log().dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    paced.server.stall_responses_in_flight(std::chrono::seconds(30));
    // The first connection's read is under way when the seek comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(is_download_over(), 0);
    const int64_t target_us = get_duration() * 3 / 4;
    const auto seek_start = Clock::now();
    seek_to_us(target_us);
    std::vector<uint8_t> buf(8192);
    int n = 0;
    while ((n = get_audio_buf(nullptr, nullptr, nullptr, 8192, buf.data(), 8192)) == 0 &&
           Clock::now() - seek_start < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto first_pcm = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - seek_start);
    ASSERT_GT(n, 0) << p.log().dump();
    EXPECT_LT(first_pcm, std::chrono::milliseconds(1000)) << "the seek waited for the stalled connection\n"
                                                          << p.log().dump();
    std::vector<uint8_t> pcm(buf.begin(), buf.begin() + n);
    const std::vector<uint8_t> more = pull_bytes(static_cast<size_t>(paced.ref.rate * paced.ref.frame_bytes()));
    pcm.insert(pcm.end(), more.begin(), more.end());
    int64_t landed = -1;
    EXPECT_TRUE(lands(paced.ref, pcm, target_us, c.landing, &landed)) << p.log().dump();
    const auto close_start = Clock::now();
    p.close();
    EXPECT_LT(Clock::now() - close_start, std::chrono::milliseconds(500));
}

INSTANTIATE_TEST_SUITE_P(Tracks, MovedDownloadEvents, ::testing::Combine(::testing::ValuesIn(kEventCases), kBothSchemes),
                         CaseOverSchemeName());

// The bounded ranges "bytes=A-B" among REQUESTS, in the order received.
std::vector<std::pair<int64_t, int64_t>> bounded_ranges(const std::vector<tdtest::Request> &requests,
                                                        std::vector<Clock::time_point> *received) {
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (const tdtest::Request &r : requests) {
        long long a = 0, b = 0;
        if (std::sscanf(r.range.c_str(), "bytes=%lld-%lld", &a, &b) != 2) continue;
        ranges.emplace_back(a, b + 1);
        received->push_back(r.received);
    }
    return ranges;
}

// How many rounds of requests REQUESTS make, a round beginning where a
// request comes more than GAP after the one before it.
int rounds_of(const std::vector<tdtest::Request> &requests, Clock::duration gap) {
    int rounds = 0;
    for (size_t i = 0; i < requests.size(); i++)
        if (i == 0 || requests[i].received - requests[i - 1].received > gap) rounds++;
    return rounds;
}

// A seek table puts the first guess of a FLAC within a few frames of the
// target: the frames around it are asked for at once, in bounded requests
// side by side (two over HTTP/1.1, as this server speaks: the connections a
// track keeps idle), so that a guess a frame or two off costs no second
// round trip. Without a table the first guess, from the track's average bytes per
// sample, is tens of frames off: frame headers looked for at once on either
// side of it bracket the target, and the frames around it come in a second
// round. A request that the server cuts short is made up by the reader.
// Either way every byte comes once, and the PCM is the reference's.
TEST(MovedDownloadFlacPieces, FramesNearTheGuessComeAtOnce) {
    struct Case {
        const char *what;
        size_t format;
        bool cut;
        int max_rounds;   // until the first PCM at the target; 0: not counted
        size_t together;  // bounded requests made at once, at least
    };
    const Case cases[] = {
        {"seek table, every request answered whole", 6, false, 1, 2},
        {"seek table, the first request after the seek cut short", 6, true, 0, 2},
        // The frame headers looked for on either side of the guess.
        {"no seek table, the bytes nearly all in the second half", 7, false, 2, 4},
    };
    // Each response waits this long before its first byte, which tells the
    // rounds apart: long enough that the requests of one round, made at
    // once, stay within half of it on a loaded machine.
    constexpr int kStallMs = 300;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const MoveCase &c = kFormats[k.format];
        Fault stalled;
        stalled.stall_ms = kStallMs;
        Paced paced(c, Scheme::kHttp, stalled);
        Player p;
        p.set_cache_path(fresh_path(std::string("pieces-") + c.name + (k.cut ? "-cut" : "")));
        ASSERT_EQ(p.open(paced.track.url, 1), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (k.cut) {
            Fault fault;
            fault.trickle_bytes_per_sec = static_cast<int>(paced.track.bytes.size() / kDownloadSeconds);
            fault.stall_ms = kStallMs;
            fault.cut_after_bytes = 1000;
            paced.server.set_fault(paced.track.path, fault);
        }
        const size_t before = paced.server.requests_for(paced.track.path).size();
        const int64_t target_us = get_duration() * 3 / 4;
        seek_to_us(target_us);
        std::vector<uint8_t> pcm = pull_bytes(1);
        const auto first_pcm = Clock::now();
        const std::vector<uint8_t> second = pull_bytes(static_cast<size_t>(paced.ref.rate * paced.ref.frame_bytes()));
        pcm.insert(pcm.end(), second.begin(), second.end());
        int64_t landed = -1;
        ASSERT_TRUE(lands(paced.ref, pcm, target_us, Landing::kExact, &landed)) << p.log().dump();
        const auto all = paced.server.requests_for(paced.track.path);
        const std::vector<tdtest::Request> after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        std::vector<Clock::time_point> received;
        auto ranges = bounded_ranges(after, &received);
        ASSERT_GE(ranges.size(), k.together) << describe(after);
        // Made together, not one after another's answer (a stall apart at
        // the least here).
        EXPECT_LT(received[k.together - 1] - received[0], std::chrono::milliseconds(kStallMs / 2)) << describe(after);
        if (k.max_rounds > 0) {
            // Only a request answered before the first PCM can have led to
            // it: one made less than a stall before it had brought nothing.
            std::vector<tdtest::Request> until_pcm;
            for (const tdtest::Request &r : after)
                if (r.received + std::chrono::milliseconds(kStallMs) <= first_pcm) until_pcm.push_back(r);
            EXPECT_LE(rounds_of(until_pcm, std::chrono::milliseconds(kStallMs / 2)), k.max_rounds) << describe(until_pcm);
        }
        if (k.cut) {
            // The reader asks for the rest of the piece from where it ended:
            // up to the next piece, or on to the end after the last one.
            const auto made_up = [&](const auto &piece) {
                return std::any_of(after.begin(), after.end(), [&](const tdtest::Request &r) {
                    return r.range.rfind("bytes=" + std::to_string(piece.first + 1000) + "-", 0) == 0;
                });
            };
            EXPECT_TRUE(std::any_of(ranges.begin(), ranges.end(), made_up)) << describe(after);
        } else {
            std::sort(ranges.begin(), ranges.end());
            for (size_t i = 1; i < ranges.size(); i++)
                EXPECT_LE(ranges[i - 1].second, ranges[i].first) << describe(after);
        }
        ASSERT_TRUE(p.wait_download_end(kLongWait)) << p.log().dump();
        EXPECT_EQ(sm_bytes_delivered(), paced.size_bytes());
        EXPECT_EQ(sm_test_bytes_received(), sm_bytes_delivered()) << "bytes came twice; requests:\n" << describe(all);
        const std::vector<uint8_t> rest = p.pull_to_end(kLongWait);
        pcm.insert(pcm.end(), rest.begin(), rest.end());
        EXPECT_TRUE(landing_sample(paced.ref, pcm, landed, Landing::kExact)) << "not the reference from the landing";
        p.close();
    }
}

// Pieces asked for through a reader leave out what that reader's own
// request is bringing: the reader reads it as it comes, and does not wait
// a round trip for a piece of it (nor does the server send it twice). What
// lies before the request is asked for as before.
TEST(PiecesBesideAReader, AskForNothingItsOwnRequestBrings) {
    tdtest::HttpServer server(tdtest::fixture_dir());
    const std::string path = "/flac_long.flac";
    const int64_t size = static_cast<int64_t>(tdtest::read_file(tdtest::fixture("flac_long.flac")).size());
    Fault paced;
    paced.trickle_bytes_per_sec = static_cast<int>(size / kDownloadSeconds);
    server.set_fault(path, paced);
    const tdtest::TempDir dir;
    AVFormatContext *s = avformat_alloc_context();
    AVDictionary *options = nullptr;
    ASSERT_EQ(sm_open_input(&s, server.url(path).c_str(), &options), 0);
    av_dict_free(&options);
    ASSERT_EQ(sm_keep_input_bytes(dir.path().c_str()), 1);
    AVFormatContext *side = avformat_alloc_context();
    ASSERT_EQ(sm_open_side_input(&side), 0);

    // The side reader's request from the middle on, read a little.
    const int64_t at = size / 2;
    ASSERT_EQ(sm_seek_anew(side, at), at);
    uint8_t buf[4096];
    ASSERT_GT(avio_read(side->pb, buf, sizeof buf), 0);
    const size_t before = server.requests_for(path).size();
    EXPECT_EQ(sm_fetch_pieces(side, at, at + 200000, 4), 0) << describe(server.requests_for(path));
    // Before it nobody brings the bytes: pieces go out, two at most over
    // HTTP/1.1 (each another connection).
    EXPECT_EQ(sm_fetch_pieces(side, at - 200000, at - 100000, 8), 2);
    ASSERT_TRUE(tdtest::wait_until([&] { return server.requests_for(path).size() > before; },
                                   std::chrono::milliseconds(3000)));
    const std::vector<tdtest::Request> after = server.requests_for(path);
    for (size_t i = before; i < after.size(); i++) {
        SCOPED_TRACE(after[i].range);
        EXPECT_LT(after[i].body_offset, at) << describe(after);
    }
    sm_close_side_input(&side);
    sm_close_input(&s);
}

// Over HTTP/2 pieces share the one connection: as many as asked for.
TEST(PiecesBesideAReader, OverHttp2AreAsManyAsAskedFor) {
    tdtest::NginxServer nginx(tdtest::test_pki().server);
    ASSERT_GT(nginx.port(), 0);
    const std::vector<uint8_t> bytes = tdtest::read_file(tdtest::fixture("flac_long.flac"));
    tdtest::write_file((nginx.docs() / "flac_long.flac").string(), bytes);
    const tdtest::TempDir dir;
    AVFormatContext *s = avformat_alloc_context();
    AVDictionary *options = nullptr;
    const std::string url = nginx.url("/flac_long.flac?rate=" + std::to_string(bytes.size() / kDownloadSeconds));
    av_dict_set(&options, "ca_file", tdtest::test_pki().authority_file.c_str(), 0);
    ASSERT_EQ(sm_open_input(&s, url.c_str(), &options), 0);
    av_dict_free(&options);
    ASSERT_EQ(sm_keep_input_bytes(dir.path().c_str()), 1);
    AVFormatContext *side = avformat_alloc_context();
    ASSERT_EQ(sm_open_side_input(&side), 0);
    const int64_t at = static_cast<int64_t>(bytes.size()) / 2;
    ASSERT_EQ(sm_seek_anew(side, at), at);
    uint8_t buf[4096];
    ASSERT_GT(avio_read(side->pb, buf, sizeof buf), 0);
    EXPECT_EQ(sm_fetch_pieces(side, at - 200000, at - 100000, 8), 8);
    sm_close_side_input(&side);
    sm_close_input(&s);
}

// Where the input cannot be read at the target (a server that ignores
// ranges, one that compresses the body anyway, one that announces no size),
// a seek past the frontier is dropped as before, and the track plays on from
// where it was.
TEST(MovedDownloadCannotMove, TheSeekIsDropped) {
    struct Case {
        const char *name;
        Fault fault;
        bool saved;  // the track is still saved (only its server's ranges are missing)
    };
    Fault no_ranges, encoded, no_size;
    no_ranges.no_ranges = true;
    encoded.gzip_level = 6;
    no_size.no_content_length = true;
    const Case cases[] = {{"no ranges", no_ranges, true}, {"encoded body", encoded, false}, {"no size", no_size, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Paced paced(kFormats[2], Scheme::kHttp, c.fault);
        ASSERT_FALSE(HasFailure());
        const std::string cache = fresh_path(std::string("cannot-move-") + c.name);
        Player p;
        p.set_cache_path(cache);
        ASSERT_EQ(p.open(paced.track.url, 1), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int64_t target_us = get_duration() * 3 / 4;
        ASSERT_GT(target_us, 0);
        seek_to_us(target_us);
        EXPECT_DOUBLE_EQ(get_current_position(), 0.0);
        EXPECT_TRUE(p.log().contains_prefix(ANDROID_LOG_INFO, "seek to " + std::to_string(target_us) +
                                                                  ": not downloaded yet, and the input cannot be read there"))
            << p.log().dump();
        const std::vector<uint8_t> pcm = p.pull_to_end(kLongWait);
        EXPECT_TRUE(tdtest::pcm_equal(pcm, paced.ref.pcm));
        p.close();
        if (c.saved)
            EXPECT_TRUE(holds_copy(cache, paced.track.bytes));
        else
            EXPECT_TRUE(nothing_saved_at(cache));
    }
}

}  // namespace
