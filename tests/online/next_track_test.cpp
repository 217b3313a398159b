// The next track prepared beside the playing one (prepareNext) and taken by
// the open of the same input, through the Java class, over http and https:
// tracks that join as their sources do, the first PCM with no request before
// it, and a prepared track that is replaced, cancelled, refused or left
// behind by another open leaving nothing (no thread, descriptor or file).
#include <android/log.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../reliability/reliability_helpers.h"
#include "online_support.h"
#include "player/player.h"
#include "signal_tracks.h"
#include "soundmill/soundmill.h"

using namespace online_test;

namespace {

constexpr const char *kTaken = "openInput takes the prepared track";

// Threads of the process named as the next track's thread is.
int next_track_threads() {
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "tonedeck-next") n++;
    }
    closedir(d);
    return n;
}

// Waits until N such threads run (the ones a resolver or a connection
// starts from them carry their name for a moment); their number then.
int next_track_threads_become(int n) {
    tdtest::wait_until([n] { return next_track_threads() == n; }, std::chrono::seconds(3));
    return next_track_threads();
}

// The descriptors once those of the cases before have gone: the servers of
// a case that ended close their ends of its connections a moment later.
std::vector<std::string> settled_fds() {
    std::vector<std::string> now = reliability::fds_before_online();
    for (int i = 0; i < 40; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::vector<std::string> again = reliability::fds_before_online();
        if (again == now) break;
        now = std::move(again);
    }
    return now;
}

// The GETs for PATH (a HEAD makes a connection ahead for the next one).
size_t gets_for(const tdtest::HttpServer &server, const std::string &path) {
    const std::vector<tdtest::Request> all = server.requests_for(path);
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [](const tdtest::Request &r) { return r.method == "GET"; }));
}

// The first PCM of the open track, polled as the playback thread pulls.
std::vector<uint8_t> first_pcm() {
    std::vector<uint8_t> buf(8192 + 65536);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const int n = get_audio_buf(nullptr, nullptr, nullptr, 8192, buf.data(), static_cast<int>(buf.size()));
        if (n < 0) break;
        if (n > 0) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "no PCM";
    return {};
}

class PreparedAhead : public ::testing::TestWithParam<Scheme> {};

// Three tracks of one signal in each encoding, each saved while it plays and
// each prepared while the one before plays: each open takes its prepared
// track, makes no request before its first PCM, and the track is FFmpeg's
// decode less the padding its container declares (its source's length),
// saved whole, with one notice.
TEST_P(PreparedAhead, TracksJoinAsTheirSourcesOneAfterAnother) {
    const tdtest::TempDir dir;
    const std::vector<std::filesystem::path> pieces = signal_tracks::cut_signal(dir.path());
    ASSERT_EQ(pieces.size(), static_cast<size_t>(signal_tracks::kTracks));
    tdtest::HttpServer server(dir.path().string(), tls_for(GetParam()));
    for (const signal_tracks::Encoding &e : signal_tracks::encodings()) {
        SCOPED_TRACE(e.name);
        const std::vector<std::string> tracks = signal_tracks::encode_tracks(e, pieces, dir.path());
        ASSERT_FALSE(tracks.back().empty());
        std::vector<std::string> urls, caches;
        for (const std::string &t : tracks) {
            const std::string name = std::filesystem::path(t).filename().string();
            urls.push_back(server.url("/" + name));
            // A directory each: the check of a whole cache file looks for
            // files of a download beside it, and the next track saves too.
            const std::filesystem::path beside = dir.path() / ("cache-" + name);
            std::filesystem::create_directories(beside);
            caches.push_back((beside / name).string());
        }
        Player p;
        p.set_cache_path(caches[0]);
        ASSERT_EQ(p.open(urls[0], 1), 0);
        std::vector<uint8_t> head;  // what was pulled of the track before pull_to_end
        for (size_t i = 0; i < tracks.size(); i++) {
            SCOPED_TRACE("track " + std::to_string(i + 1));
            if (i + 1 < tracks.size()) {
                ASSERT_EQ(Java::get().prepare_next(urls[i + 1], 1, caches[i + 1]), 0);
            }
            std::vector<uint8_t> pcm = std::move(head);
            const std::vector<uint8_t> rest = p.pull_to_end();
            pcm.insert(pcm.end(), rest.begin(), rest.end());
            ASSERT_TRUE(p.wait_download_end());
            EXPECT_EQ(static_cast<int64_t>(pcm.size() / signal_tracks::kFrameBytes),
                      int64_t{e.rate} * signal_tracks::kTrackSeconds);
            EXPECT_TRUE(tdtest::pcm_equal(pcm, tdtest::reference_pcm(tracks[i])));
            EXPECT_TRUE(holds_copy(caches[i], tdtest::read_file(tracks[i])));
            if (i + 1 == tracks.size()) break;

            p.renew();
            p.set_cache_path(caches[i + 1]);
            const std::string path = "/" + std::filesystem::path(tracks[i + 1]).filename().string();
            const size_t requests_before = gets_for(server, path);
            ASSERT_EQ(p.open(urls[i + 1], 1), 0);
            EXPECT_EQ(p.log().count(kTaken), 1) << p.log().dump();
            head = first_pcm();
            EXPECT_EQ(gets_for(server, path), requests_before) << describe(server.requests_for(path));
            EXPECT_GT(get_duration(), 0);
            EXPECT_EQ(get_samplerate(), e.rate);
        }
        const std::vector<Notice> got = notices();
        ASSERT_EQ(got.size(), tracks.size());
        for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].url, urls[i]);
        p.close();
        EXPECT_EQ(next_track_threads_become(0), 0);
    }
}

// What becomes of a prepared track that is not played as it was prepared.
struct DropCase {
    const char *name;
    enum class Then { kReplaced, kCancelled, kAnotherOpened, kOtherCachePath, kFailsToOpen, kStopped, kConnectionFailed } then;
};
void PrintTo(const DropCase &c, std::ostream *os) { *os << c.name; }

class PreparedAndDropped : public OverSchemes<DropCase> {};

// The prepared track of A is replaced by B, cancelled, left by the open of
// B, or opened with another cache path; or A cannot be opened at all. What
// is then played plays as its plain open does, the track that was dropped
// leaves no thread, no descriptor and nothing at its cache path, and a
// refused one gives its result at once, with no request of its own.
TEST_P(PreparedAndDropped, LeavesNothingBehindAndTheNextOpenPlaysAsItWould) {
    const auto &[c, scheme] = GetParam();
    using Then = DropCase::Then;
    const std::string file = tdtest::fixture("mp3_vbr.mp3");
    const tdtest::TempDir dir;
    std::filesystem::create_symlink(file, dir.path() / "a.mp3");
    std::filesystem::create_symlink(file, dir.path() / "b.mp3");
    tdtest::HttpServer server(dir.path().string(), tls_for(scheme));
    tdtest::Fault missing;
    missing.status = 404;
    tdtest::Fault slow;  // answers after the stop
    slow.silent_ms = 400;
    tdtest::Fault hung_up;  // closes each connection before it answers
    hung_up.close_immediately = true;
    server.set_fault("/a.mp3", c.then == Then::kFailsToOpen        ? missing
                               : c.then == Then::kStopped          ? slow
                               : c.then == Then::kConnectionFailed ? hung_up
                                                                   : tdtest::Fault{});
    const std::string a = server.url("/a.mp3"), b = server.url("/b.mp3");
    std::filesystem::create_directories(dir.path() / "a");
    std::filesystem::create_directories(dir.path() / "b");
    const std::string cache_a = (dir.path() / "a" / "a.mp3").string();
    const std::string cache_b = (dir.path() / "b" / "b.mp3").string();
    // The JVM's own files are open before the count (a case run alone
    // starts it here).
    { Player warm; }
    const std::vector<std::string> fds = settled_fds();

    {
        Player p;
        ASSERT_EQ(Java::get().prepare_next(a, 1, cache_a), 0);
        EXPECT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
        std::string played = a, cache = cache_a;
        switch (c.then) {
        case Then::kReplaced:
            ASSERT_EQ(Java::get().prepare_next(b, 1, cache_b), 0);
            played = b;
            cache = cache_b;
            break;
        case Then::kCancelled: Java::get().cancel_next(); break;
        case Then::kAnotherOpened:
            played = b;
            cache = cache_b;
            break;
        case Then::kOtherCachePath: cache = cache_b; break;
        case Then::kFailsToOpen: break;
        case Then::kConnectionFailed:
            // Its connection failed, not the input: the open tries again.
            ASSERT_TRUE(tdtest::wait_until([&] { return next_track_threads() == 0; }, std::chrono::seconds(5)));
            server.clear_faults();
            break;
        case Then::kStopped:
            // Its open gives up with every other I/O; the player's next
            // session opens the input anew.
            Java::get().stop_immediately();
            ASSERT_TRUE(tdtest::wait_until([&] { return next_track_threads() == 0; }, std::chrono::seconds(2)));
            p.renew();
            break;
        }
        p.set_cache_path(cache);
        if (c.then == Then::kFailsToOpen) {
            // The prepared open's one request has had its answer.
            ASSERT_TRUE(tdtest::wait_until([&] { return next_track_threads() == 0; }, std::chrono::seconds(5)));
            const size_t requests = gets_for(server, "/a.mp3");
            EXPECT_EQ(p.open(a, 1), OPEN_ERR_INPUT);
            EXPECT_EQ(gets_for(server, "/a.mp3"), requests);
        } else {
            ASSERT_EQ(p.open(played, 1), 0);
            const bool taken = c.then == Then::kReplaced;
            EXPECT_EQ(p.log().count(kTaken), taken ? 1 : 0) << p.log().dump();
            EXPECT_TRUE(tdtest::pcm_equal(p.pull_to_end(), tdtest::reference_pcm(file)));
            ASSERT_TRUE(p.wait_download_end());
            EXPECT_TRUE(holds_copy(cache, tdtest::read_file(file)));
        }
        p.close();
    }
    EXPECT_EQ(next_track_threads_become(0), 0);
    // Only a track that was played leaves its cache file.
    if (c.then != Then::kCancelled && c.then != Then::kStopped && c.then != Then::kConnectionFailed) {
        EXPECT_TRUE(nothing_saved_at(cache_a));
    }
    EXPECT_TRUE(reliability::same_fds(fds, reliability::fds_after_online(fds)));
}

const DropCase kDropCases[] = {
    {"Replaced", DropCase::Then::kReplaced},
    {"Cancelled", DropCase::Then::kCancelled},
    {"LeftForAnotherInput", DropCase::Then::kAnotherOpened},
    {"OpenedWithAnotherCachePath", DropCase::Then::kOtherCachePath},
    {"FailsToOpen", DropCase::Then::kFailsToOpen},
    {"StoppedWhileItOpens", DropCase::Then::kStopped},
    {"ItsConnectionFailed", DropCase::Then::kConnectionFailed},
};
INSTANTIATE_TEST_SUITE_P(Cases, PreparedAndDropped, ::testing::Combine(::testing::ValuesIn(kDropCases), kBothSchemes),
                         CaseOverSchemeName());

// A close and an init while the prepared track's server has not answered
// yet return at once and leave it alone; the open of its input then waits
// for it and takes it.
TEST_P(PreparedAhead, ACloseAndAnInitWhileItOpensLeaveItAlone) {
    const std::string file = tdtest::fixture("mp3_vbr.mp3");
    tdtest::HttpServer server(tdtest::fixture_dir(), tls_for(GetParam()));
    tdtest::Fault slow;
    slow.silent_ms = 800;
    server.set_fault("/mp3_vbr.mp3", slow);
    const std::string url = server.url("/mp3_vbr.mp3");
    Player p;
    ASSERT_EQ(p.open(tdtest::fixture("mp3_stereo.mp3"), 0), 0);
    ASSERT_EQ(Java::get().prepare_next(url, 0, ""), 0);
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
    const auto t0 = std::chrono::steady_clock::now();
    p.renew();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
    EXPECT_EQ(next_track_threads_become(1), 1);
    ASSERT_EQ(p.open(url, 0), 0);
    EXPECT_EQ(p.log().count(kTaken), 1) << p.log().dump();
    EXPECT_TRUE(tdtest::pcm_equal(p.pull_to_end(), tdtest::reference_pcm(file)));
    EXPECT_EQ(gets_for(server, "/mp3_vbr.mp3"), 1u) << describe(server.requests());
}

// While the playing track downloads (slowly), the prepared track asks for
// bounded stretches only, and its server sends it little more than its
// open and first seconds; once the playing download is over, the rest of
// it comes, and its open then makes no request before its first PCM.
TEST_P(PreparedAhead, TakesNoBandwidthWhileThePlayingTrackDownloads) {
    const std::string playing_file = tdtest::fixture("mp3_4min.mp3");
    const std::string next_file = tdtest::fixture("flac_4min.flac");
    tdtest::HttpServer server(tdtest::fixture_dir(), tls_for(GetParam()));
    tdtest::Fault slow;
    slow.trickle_bytes_per_sec = 1024 * 1024;
    server.set_fault("/mp3_4min.mp3", slow);
    const int64_t next_size = static_cast<int64_t>(tdtest::read_file(next_file).size());
    Player p;
    ASSERT_EQ(p.open(server.url("/mp3_4min.mp3"), 0), 0);
    ASSERT_EQ(Java::get().prepare_next(server.url("/flac_4min.flac"), 0, ""), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_EQ(is_download_over(), 0) << "the playing track must still download";
    int64_t sent = 0;
    for (const tdtest::Request &r : server.requests_for("/flac_4min.flac")) {
        if (r.method != "GET") continue;
        SCOPED_TRACE(r.range);
        EXPECT_NE(r.range.find('-'), std::string::npos);
        EXPECT_NE(r.range.back(), '-') << "an open-ended request";
        sent += r.body_bytes;
    }
    // Its first five seconds (about 160 KB of this FLAC) in stretches of
    // 256 KiB, and one stretch on its way: a small share of its 7.6 MB.
    EXPECT_LT(sent, 1024 * 1024) << describe(server.requests_for("/flac_4min.flac"));
    EXPECT_GT(sent, 0);

    const std::vector<uint8_t> pcm = p.pull_to_end(std::chrono::seconds(60));
    EXPECT_TRUE(tdtest::pcm_equal(pcm, tdtest::reference_pcm(playing_file)));
    // The rest comes once the playing download is over.
    ASSERT_TRUE(tdtest::wait_until(
        [&] {
            int64_t total = 0;
            for (const tdtest::Request &r : server.requests_for("/flac_4min.flac")) total += r.body_bytes;
            return total >= next_size;
        },
        std::chrono::seconds(10)));
    p.renew();
    const size_t gets = gets_for(server, "/flac_4min.flac");
    ASSERT_EQ(p.open(server.url("/flac_4min.flac"), 0), 0);
    EXPECT_EQ(p.log().count(kTaken), 1);
    EXPECT_TRUE(tdtest::pcm_equal(p.pull_to_end(), tdtest::reference_pcm(next_file)));
    EXPECT_EQ(gets_for(server, "/flac_4min.flac"), gets) << describe(server.requests_for("/flac_4min.flac"));
}

// Two Java threads: one prepares the next track again and again while the
// other changes tracks. Every open succeeds and plays its track from its
// start, whether it took a prepared track or not, and nothing is left.
TEST_P(PreparedAhead, TwoThreadsPrepareAndOpen) {
    const std::vector<std::string> names = {"mp3_vbr.mp3", "mp3_stereo.mp3"};
    tdtest::HttpServer server(tdtest::fixture_dir(), tls_for(GetParam()));
    std::vector<std::vector<uint8_t>> references;
    for (const std::string &n : names) references.push_back(tdtest::reference_pcm(tdtest::fixture(n)));
    std::atomic<bool> done{false};
    std::thread preparer([&] {
        std::mt19937 rng(11);
        while (!done) {
            // -1 between the other thread's close and its init.
            const int result = Java::get().prepare_next(server.url("/" + names[rng() % 2]), 0, "");
            EXPECT_TRUE(result == 0 || result == -1) << result;
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
        }
        Java::get().cancel_next();
    });
    {
        Player p;
        for (int i = 0; i < 16; i++) {
            SCOPED_TRACE("change " + std::to_string(i));
            const size_t k = static_cast<size_t>(i % 2);
            p.renew();
            ASSERT_EQ(p.open(server.url("/" + names[k]), 0), 0);
            const std::vector<uint8_t> head = first_pcm();
            ASSERT_LE(head.size(), references[k].size());
            EXPECT_TRUE(std::equal(head.begin(), head.end(), references[k].begin()));
        }
    }
    done = true;
    preparer.join();
    EXPECT_EQ(next_track_threads_become(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Schemes, PreparedAhead, kBothSchemes, SchemeName());

}  // namespace
