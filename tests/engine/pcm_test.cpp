// PCM delivery: byte-identical to FFmpeg's own decode for every format, at
// every buffer shape, without writing past the buffer.
#include <algorithm>
#include <android/log.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/intreadwrite.h>
}

#include "engine_helpers.h"

using namespace engine_test;

namespace {

const char *const kFormats[] = {
    "mp3_stereo.mp3", "mp3_mono.mp3", "mp3_vbr.mp3", "mp3_cover.mp3", "mp3_8k.mp3", "aac.m4a",
    "flac16.flac",    "flac24.flac",  "vorbis.ogg",  "opus.opus",     "mp2.mp2",    "wav_u8.wav",
    "wav_s16.wav",    "wav_s24.wav",  "wav_f32.wav",
};

std::vector<uint8_t> decode(const std::string &path, int request_bytes, int capacity_bytes) {
    Session s;
    EXPECT_EQ(s.open(path), 0);
    return s.pull_all(request_bytes, capacity_bytes);
}

TEST(Pcm, EveryFormatMatchesTheReference) {
    for (const char *name : kFormats) {
        SCOPED_TRACE(name);
        const std::string path = tdtest::fixture(name);
        EXPECT_TRUE(tdtest::pcm_equal(decode(path, 8192, 8192 + 3 * 4608), tdtest::reference_pcm(path)));
    }
}

TEST(Pcm, BufferShapesKeepTheStreamIntact) {
    struct Shape { int request, capacity; } shapes[] = {
        {8192, 8192},   // the frame that does not fit waits for the next call
        {1000, 1000},   // smaller than one frame: frames are split
        {4096, 65536},  // room to spare beyond the request
        {333, 333},     // odd sizes
    };
    for (const char *name : {"mp3_stereo.mp3", "flac24.flac", "aac.m4a", "wav_u8.wav", "opus.opus"}) {
        const std::string path = tdtest::fixture(name);
        for (const Shape &sh : shapes) {
            SCOPED_TRACE(std::string(name) + " request " + std::to_string(sh.request) + " capacity " +
                         std::to_string(sh.capacity));
            EXPECT_TRUE(tdtest::pcm_equal(decode(path, sh.request, sh.capacity), tdtest::reference_pcm(path)));
        }
    }
}

TEST(Pcm, AmrNbTakesTheFloatPath) {
    const std::string path = tdtest::fixture("amrnb.amr");
    Session s;
    ASSERT_EQ(s.open(path), 0);
    EXPECT_EQ(g_float_samples, 1);
    std::vector<uint8_t> got = s.pull_all(8192, 8192 + 4096);
    EXPECT_TRUE(tdtest::pcm_equal(got, float_reference_as_short(tdtest::reference_f32(path))));
}

TEST(Pcm, FloatToShort) {
    struct Case { float in; int16_t out; } cases[] = {
        {0.5f, 10000}, {-0.5f, -10000}, {1.0f, 20000}, {2.0f, -25536}, {0.0f, 0}, {-0.00001f, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        uint8_t buf[4];
        std::memcpy(buf, &c.in, 4);
        EXPECT_EQ(float_to_short(buf, 4), 2);
        int16_t got;
        std::memcpy(&got, buf, 2);
        EXPECT_EQ(got, c.out);
    }
    uint8_t untouched[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(float_to_short(nullptr, 8), -4);
    EXPECT_EQ(float_to_short(untouched, 0), -4);
    EXPECT_EQ(float_to_short(untouched, -4), -4);
    EXPECT_EQ(untouched[0], 1);
    EXPECT_EQ(untouched[7], 8);
}

TEST(Pcm, RequestArithmetic) {
    // 16-bit stereo frames of 1152 samples are 4608 bytes. A request is
    // filled to its last byte and never past it, however much room the
    // buffer has: what of a frame does not fit goes out first next time.
    Session s;
    ASSERT_EQ(s.open(tdtest::fixture("mp3_stereo.mp3")), 0);
    ASSERT_TRUE(s.wait_download());
    constexpr uint8_t kMarker = 0x5A;
    std::vector<uint8_t> buf(3 * 8192, kMarker);
    // The first frames of an MP3 are trimmed (encoder delay): get past them.
    for (int i = 0; i < 3; i++) ASSERT_GT(tonedeck::pull_pcm(4608, buf.data(), 3 * 8192), 0);

    int cursor_before = cursor();
    double pos_before = get_current_position();
    std::fill(buf.begin(), buf.end(), kMarker);
    EXPECT_EQ(tonedeck::pull_pcm(8192, buf.data(), 3 * 8192), 8192);
    EXPECT_TRUE(std::all_of(buf.begin() + 8192, buf.end(), [](uint8_t b) { return b == kMarker; }));
    EXPECT_EQ(cursor() - cursor_before, 2);
    EXPECT_DOUBLE_EQ(get_current_position() - pos_before, 2048 / 44100.0);

    // The rest of the second frame (1024 bytes), a whole one and part of a third.
    EXPECT_EQ(tonedeck::pull_pcm(8192, buf.data(), 8192), 8192);
    EXPECT_DOUBLE_EQ(get_current_position() - pos_before, 4096 / 44100.0);
    EXPECT_EQ(tonedeck::pull_pcm(0, buf.data(), 8192), 0);
    EXPECT_EQ(tonedeck::pull_pcm(-5, buf.data(), 8192), 0);
}

// The first pull of an input waits for packets, not for a fixed time: on a
// local file it has audio at once; on a source that stalls it gives up soon
// (no later than a first pull ever waited), and later pulls never wait.
TEST(Pcm, FirstReadWaitsForPacketsNotATime) {
    std::vector<uint8_t> buf(8192);
    {
        Session s;
        ASSERT_EQ(s.open(tdtest::fixture("flac16.flac")), 0);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_GT(tonedeck::pull_pcm(4096, buf.data(), 8192), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100))
            << "a fixed wait before the first PCM";
    }
    Session s;
    FifoSource src(tdtest::fixture("mp3_long.mp3"));
    src.feed(64 * 1024);
    ASSERT_EQ(s.open(src.path()), 0);
    // Let the thread take what the pipe holds; then nothing more comes.
    ASSERT_TRUE(tdtest::wait_until([] { return queued_packets() > 0; }, kWait));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto t0 = std::chrono::steady_clock::now();
    tonedeck::pull_pcm(4096, buf.data(), 8192);
    auto t1 = std::chrono::steady_clock::now();
    tonedeck::pull_pcm(4096, buf.data(), 8192);
    auto t2 = std::chrono::steady_clock::now();
    EXPECT_LT(t1 - t0, std::chrono::seconds(1)) << "the first pull waited for the stalled source";
    EXPECT_LT(t2 - t1, std::chrono::milliseconds(100));
    src.finish();
}

TEST(Pcm, EndOfInputReturnsZeroAfterTheFetchResult) {
    Session s;
    ASSERT_EQ(s.open(tdtest::fixture("wav_s16.wav")), 0);
    ASSERT_TRUE(s.wait_download());
    s.pull_all(8192, 8192);
    tdtest::LogCapture log;
    std::vector<uint8_t> buf(8192);
    EXPECT_EQ(tonedeck::pull_pcm(8192, buf.data(), 8192), 0);
    EXPECT_TRUE(log.contains(ANDROID_LOG_DEBUG, "get_queue_packet ret:-2")) << log.dump();
}

// The samples the first queued packet's side data asks the decoder to skip.
int64_t start_skip_samples() {
    pthread_mutex_lock(&g_queue_mutex);
    AVPacket *view = av_packet_alloc();
    int64_t skip = 0;
    size_t bytes = 0;
    if (get_queue_packet(&packetqueue, view, 0) == 1) {
        const uint8_t *data = av_packet_get_side_data(view, AV_PKT_DATA_SKIP_SAMPLES, &bytes);
        if (data != nullptr && bytes >= 4) skip = AV_RL32(data);
        queue_packet_forget(view);
    }
    av_packet_free(&view);
    pthread_mutex_unlock(&g_queue_mutex);
    return skip;
}

// Puts the queued packets back with the first bytes of the last `count`
// wiped, so that the decoder refuses each of them (no frame header).
void damage_last_packets(int count) {
    pthread_mutex_lock(&g_queue_mutex);
    std::vector<AVPacket *> copies;
    AVPacket *view = av_packet_alloc();
    for (int i = 0; get_queue_packet(&packetqueue, view, i) == 1; i++) {
        AVPacket *copy = av_packet_alloc();
        EXPECT_EQ(av_packet_ref(copy, view), 0);  // copies the payload and the side data
        copies.push_back(copy);
        queue_packet_forget(view);
    }
    av_packet_free(&view);
    release_queue(&packetqueue);
    for (size_t i = 0; i < copies.size(); i++) {
        if (i + static_cast<size_t>(count) >= copies.size()) std::memset(copies[i]->data, 0, 4);
        EXPECT_EQ(put_queue_packet(&packetqueue, copies[i]), 1);
        av_packet_free(&copies[i]);
    }
    pthread_mutex_unlock(&g_queue_mutex);
}

// Damaged frames at the end, more than a call tolerates: the call whose
// decoder errors run out still returns the PCM it wrote, so that all the
// audio before them comes out before the first error result.
TEST(Pcm, TheCallWhoseDecodeErrorsRunOutKeepsItsPcm) {
    // MP3 frames decode from what came before them, never from what
    // follows: the frames before the damage give what they give in the
    // reference.
    const std::string path = tdtest::fixture("mp3_stereo.mp3");
    constexpr int kDamaged = 30;
    Session s;
    ASSERT_EQ(s.open(path), 0);
    ASSERT_TRUE(s.wait_download());
    const int packets = queued_packets();
    ASSERT_GT(packets, kDamaged + 2);
    const int64_t skip = start_skip_samples();
    damage_last_packets(kDamaged);
    std::vector<uint8_t> got, buf(8192);
    int r = 0;
    for (int calls = 0; calls < 100000 && (r = tonedeck::pull_pcm(8192, buf.data(), 8192)) > 0;
         calls++)
        got.insert(got.end(), buf.begin(), buf.begin() + r);
    EXPECT_EQ(r, PCM_ERR_DECODE);
    // The reference as far as the frames before the damage reach, less the
    // encoder delay that the first one's side data trims.
    const std::vector<uint8_t> ref = tdtest::reference_pcm(path);
    const size_t want_bytes = static_cast<size_t>((packets - kDamaged) * 1152 - skip) * 2 * get_channel();
    ASSERT_LT(want_bytes, ref.size());
    EXPECT_TRUE(tdtest::pcm_equal(got, std::vector<uint8_t>(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(want_bytes))));
}

TEST(Pcm, APacketOfTwoFramesGivesBoth) {
    // Join the payloads of neighbouring packets into one packet, as a
    // demuxer without a parser may deliver them.
    const std::string path = tdtest::fixture("mp3_stereo.mp3");
    Session s;
    ASSERT_EQ(s.open(path), 0);
    ASSERT_TRUE(s.wait_download());

    pthread_mutex_lock(&g_queue_mutex);
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<std::vector<uint8_t>> skip_side;
    AVPacket *view = av_packet_alloc();
    int stream = -1;
    for (int i = 0; get_queue_packet(&packetqueue, view, i) == 1; i++) {
        if (i == 0) stream = view->stream_index;
        payloads.emplace_back(view->data, view->data + view->size);
        size_t n = 0;
        const uint8_t *sd = av_packet_get_side_data(view, AV_PKT_DATA_SKIP_SAMPLES, &n);
        skip_side.emplace_back(sd ? std::vector<uint8_t>(sd, sd + n) : std::vector<uint8_t>());
        queue_packet_forget(view);
    }
    int joined_packets = 0;
    release_queue(&packetqueue);
    // Packets with trims keep their own: FFmpeg applies a packet's trim to
    // every frame that comes from it.
    for (size_t i = 0; i < payloads.size();) {
        std::vector<uint8_t> joined = payloads[i];
        const std::vector<uint8_t> side = skip_side[i];
        size_t used = 1;
        if (side.empty() && i + 1 < payloads.size() && skip_side[i + 1].empty()) {
            joined.insert(joined.end(), payloads[i + 1].begin(), payloads[i + 1].end());
            used = 2;
            joined_packets++;
        }
        AVPacket *p = av_packet_alloc();
        av_new_packet(p, static_cast<int>(joined.size()));
        std::memcpy(p->data, joined.data(), joined.size());
        p->stream_index = stream;
        if (!side.empty()) {
            uint8_t *sd = av_packet_new_side_data(p, AV_PKT_DATA_SKIP_SAMPLES, side.size());
            std::memcpy(sd, side.data(), side.size());
        }
        EXPECT_EQ(put_queue_packet(&packetqueue, p), 1);
        av_packet_free(&p);
        i += used;
    }
    av_packet_free(&view);
    pthread_mutex_unlock(&g_queue_mutex);

    ASSERT_GT(joined_packets, 10);
    EXPECT_TRUE(tdtest::pcm_equal(s.pull_all(8192, 8192 + 2 * 4608), tdtest::reference_pcm(path)));
}

TEST(Pcm, PullingAtTheDownloadFrontierLosesNothing) {
    // The source trickles in through a FIFO while the player pulls, so pulls
    // keep meeting the end of what has been downloaded.
    for (const char *name : {"mp3_long.mp3", "flac_long.flac"}) {
        SCOPED_TRACE(name);
        const std::string file = tdtest::fixture(name);
        const std::string fifo = tdtest::temp_dir() + "/frontier-" + std::to_string(getpid()) + name;
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int fd = ::open(fifo.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        fcntl(fd, F_SETPIPE_SZ, 1 << 20);
        std::vector<uint8_t> bytes = tdtest::read_file(file);
        // Enough for the probe; the rest trickles in while the player pulls.
        size_t sent = std::min<size_t>(bytes.size(), 300 * 1024);
        ASSERT_EQ(::write(fd, bytes.data(), sent), static_cast<ssize_t>(sent));

        Session s;
        ASSERT_EQ(s.open(fifo), 0);
        std::thread feeder([&] {
            while (sent < bytes.size()) {
                size_t n = std::min<size_t>(bytes.size() - sent, 1500);
                if (::write(fd, bytes.data() + sent, n) != static_cast<ssize_t>(n)) break;
                sent += n;
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            ::close(fd);
        });
        std::vector<uint8_t> got = s.pull_all(4096, 4096 + 8192);
        feeder.join();
        EXPECT_TRUE(tdtest::pcm_equal(got, tdtest::reference_pcm(file)));
        unlink(fifo.c_str());
    }
}

}  // namespace
