// The next track prepared beside the playing one (prepareNext) and taken by
// the open of the same input, through the Java class, over http and https:
// tracks that join as their sources do, the first PCM with no request before
// it, and a prepared track that is replaced, cancelled, refused or left
// behind by another open leaving nothing (no thread, descriptor or file).
#include <android/log.h>
#include <dirent.h>
#include <gtest/gtest.h>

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
            const size_t requests_before = server.requests_for(path).size();
            ASSERT_EQ(p.open(urls[i + 1], 1), 0);
            EXPECT_EQ(p.log().count(kTaken), 1) << p.log().dump();
            head = first_pcm();
            EXPECT_EQ(server.requests_for(path).size(), requests_before) << describe(server.requests_for(path));
            EXPECT_GT(get_duration(), 0);
            EXPECT_EQ(get_samplerate(), e.rate);
        }
        const std::vector<Notice> got = notices();
        ASSERT_EQ(got.size(), tracks.size());
        for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].url, urls[i]);
        p.close();
        EXPECT_EQ(next_track_threads(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, PreparedAhead, kBothSchemes, SchemeName());

}  // namespace
