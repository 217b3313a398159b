// Radio: endless streams from the test server (close-delimited, no size,
// as internet radio serves them) played through the Java class, faster than
// real time: held in a window of bounded size on the disk, their ICY titles
// and a chained Ogg stream's next songs told once each, the station named,
// a dropped connection taken up at the live point, and the PCM of the last
// minute the ffmpeg command's decode of the same bytes.
#include <android/log.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "online_support.h"
#include "player/player.h"
#include "radio_stream.h"

using namespace online_test;

namespace {

constexpr int kFrameSamples = 1152;  // an MP3 frame's
constexpr size_t kFrameBytes = 4;    // 16-bit stereo

// Sets the environment for the case, and puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string &value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old;
        had_ = std::getenv(name) != nullptr;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char *name_;
    std::string old_;
    bool had_ = false;
};

// The bytes on the disk of the files this process holds open in DIR (the
// store file has no name there).
int64_t disk_bytes_held_in(const std::string &dir) {
    int64_t total = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        char target[512] = {0};
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<size_t>(n)).rfind(dir + "/", 0) != 0) continue;
        struct stat st {};
        if (stat(link.c_str(), &st) == 0) total += static_cast<int64_t>(st.st_blocks) * 512;
    }
    closedir(d);
    return total;
}

// Pulls as fast as the stream decodes until SAMPLES are in, or the time
// runs out (a failure); every pull's result is checked.
std::vector<uint8_t> pull_samples(int64_t samples, std::chrono::seconds limit,
                                  const std::function<void()> &now_and_then = {}) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(8192 + 65536);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int calls = 0;
    while (static_cast<int64_t>(out.size() / kFrameBytes) < samples) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "only " << out.size() / kFrameBytes << " samples of " << samples << " came in time";
            break;
        }
        const int n = get_audio_buf(nullptr, nullptr, nullptr, 8192, buf.data(), static_cast<int>(buf.size()));
        if (n < 0) {
            ADD_FAILURE() << "get_audio_buf failed with " << n;
            break;
        }
        out.insert(out.end(), buf.begin(), buf.begin() + n);
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (now_and_then && ++calls % 64 == 0) now_and_then();
    }
    return out;
}

// Serves SOURCE at PATH, paced at BYTES_PER_SECOND of audio.
void serve_paced(tdtest::HttpServer &server, const std::string &path, const tdtest::StreamSource &source,
                 int bytes_per_second) {
    server.serve_stream(path, source);
    tdtest::Fault pace;
    pace.trickle_bytes_per_sec = bytes_per_second;
    server.set_fault(path, pace);
}

// The titles a listener should hear of the blocks sent: each change once.
std::vector<std::string> changes_of(const std::vector<tdtest::IcyBlock> &blocks) {
    std::vector<std::string> out;
    for (const tdtest::IcyBlock &b : blocks)
        if (!b.title.empty() && (out.empty() || out.back() != b.title)) out.push_back(b.title);
    return out;
}

class Radio : public ::testing::TestWithParam<Scheme> {};

// Ten minutes of a station at 100 times real time: the store file holds the
// window (ten seconds behind, five ahead, in whole slabs of the index), not
// the stream; each title change is told once, in order; the station is
// named; no cache file is begun; the last minute's PCM is the ffmpeg
// command's decode of those very bytes; and the close is quick.
TEST_P(Radio, AStationPlaysInAWindowWithItsTitles) {
    // A title in UTF-8, as the station sends it.
    const tdtest::RadioLoop loop =
        tdtest::RadioLoop::mp3({{"Morgenlied f\xc3\xbcr Bj\xc3\xb6rk", 7.0, 440}, {"Noon Song", 5.0, 660}});
    ASSERT_GT(loop.loop_bytes(), 0);
    const tdtest::TempDir store;
    const ScopedEnv store_dir("TONEDECK_STORE_DIR", store.path().string());
    const ScopedEnv back("TONEDECK_BACK_BUFFER_S", "10");
    const ScopedEnv ahead("TONEDECK_AHEAD_S", "5");
    tdtest::HttpServer server("", tls_for(GetParam()));
    tdtest::StreamSource source;
    source.audio = loop.audio();
    source.metaint = 16000;
    source.title = loop.titles();
    source.name = "Test FM";
    source.genre = "Tones";
    serve_paced(server, "/live.mp3", source, loop.bytes_per_second() * 100);
    const std::string url = server.url("/live.mp3");
    const std::string cache = fresh_path(std::string("radio-") + scheme_name(GetParam()));

    Player p;
    p.set_cache_path(cache);
    ASSERT_EQ(p.open(url, 1), 0);
    EXPECT_TRUE(p.log().contains(ANDROID_LOG_INFO,
                                 "auto download of " + url + ": the stream has no end, so no cache file is kept"));
    EXPECT_EQ(get_duration(), 0);
    EXPECT_EQ(Java::get().get_station_info(), (std::vector<std::string>{"Test FM", "Tones"}));

    const int64_t rate = 44100;
    const int64_t minutes = 10;
    int64_t most_on_disk = 0;
    const std::vector<uint8_t> pcm = pull_samples(minutes * 60 * rate, std::chrono::seconds(60), [&] {
        most_on_disk = std::max(most_on_disk, disk_bytes_held_in(store.path().string()));
        const int pct = get_cache_percent();
        EXPECT_TRUE(pct >= 0 && pct <= 100) << pct;
    });
    ASSERT_GE(static_cast<int64_t>(pcm.size() / kFrameBytes), minutes * 60 * rate);
    EXPECT_EQ(is_download_over(), 0);
    // The audio played since the open.
    EXPECT_NEAR(get_current_position(), static_cast<double>(pcm.size() / kFrameBytes) / rate, 0.001);

    // A slab of the index is 4096 frames (107 s): the window keeps at most
    // that and its 15 s, a small part of the ten minutes.
    const int64_t window_bytes = int64_t{loop.bytes_per_second()} * (107 + 15 + 10);
    EXPECT_GT(most_on_disk, 0) << "the payloads went to the store file";
    EXPECT_LT(most_on_disk, window_bytes) << "of " << loop.bytes_per_second() * minutes * 60 << " streamed";

    // Every change of title the server sent before the last few blocks was
    // told, once, in order.
    const std::vector<tdtest::Request> requests = server.requests_for("/live.mp3");
    ASSERT_EQ(requests.size(), 1u);
    const std::vector<std::string> sent = changes_of(requests[0].icy_blocks);
    const std::vector<std::string> told = stream_titles();
    ASSERT_GE(sent.size(), 40u);
    ASSERT_LE(told.size(), sent.size());
    EXPECT_GE(told.size() + 3, sent.size()) << "titles told: " << told.size() << " of " << sent.size();
    EXPECT_TRUE(std::equal(told.begin(), told.end(), sent.begin()));

    // The last minute against the ffmpeg command's decode of the bytes from
    // a few frames before it to the frame where the PCM pulled ends.
    const int64_t frames = static_cast<int64_t>(pcm.size() / kFrameBytes) / kFrameSamples;
    const int64_t compared = 60 * rate / kFrameSamples;
    const int64_t first_frame = frames - compared - 8;
    const auto frame_offset = [&](int64_t k) {
        const std::vector<int64_t> &starts = loop.frame_starts();
        const auto per_loop = static_cast<int64_t>(starts.size());
        return (k / per_loop) * loop.loop_bytes() + starts[static_cast<size_t>(k % per_loop)];
    };
    const std::vector<uint8_t> bytes = loop.bytes(frame_offset(first_frame), frame_offset(frames));
    std::vector<std::string> argv = tdtest::reference_ffmpeg();
    argv.insert(argv.end(), {"-v", "error", "-f", "mp3", "-i", "pipe:0", "-f", "s16le", "-acodec", "pcm_s16le", "-"});
    const tdtest::CommandResult decoded = tdtest::run_command(argv, std::string(bytes.begin(), bytes.end()));
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    const size_t tail_bytes = static_cast<size_t>(compared * kFrameSamples) * kFrameBytes;
    ASSERT_GE(decoded.out.size(), tail_bytes);
    const std::vector<uint8_t> want(decoded.out.end() - static_cast<std::ptrdiff_t>(tail_bytes), decoded.out.end());
    const size_t ours_end = static_cast<size_t>(frames * kFrameSamples) * kFrameBytes;
    const std::vector<uint8_t> got(pcm.begin() + static_cast<std::ptrdiff_t>(ours_end - tail_bytes),
                                   pcm.begin() + static_cast<std::ptrdiff_t>(ours_end));
    EXPECT_TRUE(tdtest::pcm_equal(got, want));

    // A seek inside the window lands on its sample: the PCM from there is
    // what was played there.
    const double now_s = get_current_position();
    const int64_t back_us = static_cast<int64_t>((now_s - 6.0) * 1e6);
    seek_to_us(back_us);
    const std::vector<uint8_t> again = pull_samples(rate, std::chrono::seconds(10));
    const size_t at = static_cast<size_t>(back_us * rate / 1000000) * kFrameBytes;
    ASSERT_LE(at + static_cast<size_t>(rate) * kFrameBytes, pcm.size());
    EXPECT_TRUE(tdtest::pcm_equal(std::vector<uint8_t>(again.begin(), again.begin() + rate * kFrameBytes),
                                  std::vector<uint8_t>(pcm.begin() + static_cast<std::ptrdiff_t>(at),
                                                       pcm.begin() + static_cast<std::ptrdiff_t>(at) + rate * kFrameBytes)));
    // Before it, at the oldest packet held, with a line that says so.
    seek_to_us(1000000);
    EXPECT_TRUE(p.log().contains_prefix(ANDROID_LOG_INFO, "seek to 1.000 s: before what is held, it lands at the oldest"))
        << p.log().dump();
    EXPECT_GT(get_current_position(), 60.0);

    const auto t0 = std::chrono::steady_clock::now();
    p.close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_TRUE(nothing_saved_at(cache));
    EXPECT_TRUE(notices().empty());
}

// The station's server drops the connection: the stream is taken up where
// it is live now, with one warning, and plays on; nothing of what came
// before is played again.
TEST_P(Radio, ADroppedConnectionIsTakenUpAtTheLivePoint) {
    const tdtest::RadioLoop loop = tdtest::RadioLoop::mp3({{"Only Song", 6.0, 500}, {"Next Song", 6.0, 700}});
    ASSERT_GT(loop.loop_bytes(), 0);
    tdtest::HttpServer server("", tls_for(GetParam()));
    tdtest::StreamSource source;
    source.audio = loop.audio();
    source.metaint = 8000;
    source.title = loop.titles();
    const int64_t cut_at = int64_t{loop.bytes_per_second()} * 4;
    source.cut_after_audio_bytes = cut_at;
    // The live point runs on while the player reconnects.
    source.live_offset = [cut_at] { return cut_at + 16000; };
    serve_paced(server, "/live.mp3", source, loop.bytes_per_second() * 20);

    Player p;
    ASSERT_EQ(p.open(server.url("/live.mp3"), 0), 0);
    const std::vector<uint8_t> pcm = pull_samples(44100 * 8, std::chrono::seconds(30));
    EXPECT_GE(static_cast<int64_t>(pcm.size() / kFrameBytes), 44100 * 8);
    const std::vector<tdtest::Request> requests = server.requests_for("/live.mp3");
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].body_offset, cut_at + 16000) << "the second began at the live point";
    EXPECT_TRUE(requests[1].range.empty()) << requests[1].range;
    EXPECT_EQ(p.log().count_prefix(ANDROID_LOG_WARN, server.url("/live.mp3") + ": the stream was dropped"), 1)
        << p.log().dump();
    EXPECT_EQ(is_download_over(), 0);
}

// A chained Ogg Vorbis stream (a new link at each song, no ICY): it plays
// on across every link without a gap, and each link's title is told once.
TEST_P(Radio, AChainedOggStreamPlaysOnAndTellsEachSong) {
    const tdtest::RadioLoop loop =
        tdtest::RadioLoop::chained_ogg({{"Alpha", 2.0, 440}, {"Beta", 2.0, 550}, {"Gamma", 2.0, 660}});
    ASSERT_GT(loop.loop_bytes(), 0);
    tdtest::HttpServer server("", tls_for(GetParam()));
    tdtest::StreamSource source;
    source.audio = loop.audio();
    serve_paced(server, "/live.ogg", source, loop.bytes_per_second() * 20);

    Player p;
    ASSERT_EQ(p.open(server.url("/live.ogg"), 0), 0);
    // Four rounds of the loop: 24 s.
    const std::vector<uint8_t> pcm = pull_samples(44100 * 24, std::chrono::seconds(30));
    ASSERT_GE(static_cast<int64_t>(pcm.size() / kFrameBytes), 44100 * 24);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::vector<std::string> told = stream_titles();
    ASSERT_GE(told.size(), 12u) << p.log().dump();
    const std::vector<std::string> cycle = {"Alpha", "Beta", "Gamma"};
    for (size_t i = 0; i < told.size(); i++) EXPECT_EQ(told[i], cycle[i % 3]) << "title " << i;
    EXPECT_EQ(p.log().count_prefix(ANDROID_LOG_WARN, "decode error"), 0);
    // No gap at a link: the position is the samples pulled.
    EXPECT_NEAR(get_current_position(), static_cast<double>(pcm.size() / kFrameBytes) / 44100, 0.001);
}

INSTANTIATE_TEST_SUITE_P(Schemes, Radio, kBothSchemes, SchemeName());

}  // namespace
