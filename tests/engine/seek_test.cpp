// Seeking inside the downloaded packets.
#include <android/log.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include "engine_helpers.h"
#include "soundmill/test_hooks.h"

using namespace engine_test;

namespace {

// Payload sizes of the queued packets, read back from the queue.
std::vector<int> packet_sizes() {
    std::vector<int> sizes;
    pthread_mutex_lock(&g_queue_mutex);
    AVPacket *view = av_packet_alloc();
    for (int i = 0; get_queue_packet(&packetqueue, view, i) == 1; i++) {
        sizes.push_back(view->size);
        queue_packet_forget(view);
    }
    av_packet_free(&view);
    pthread_mutex_unlock(&g_queue_mutex);
    return sizes;
}

// The first index whose cumulative payload reaches `offset`.
int index_covering(const std::vector<int> &sizes, int64_t offset) {
    int64_t sum = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
        sum += sizes[i];
        if (sum >= offset) return static_cast<int>(i);
    }
    return -1;
}

TEST(Seek, Cases) {
    Session s;
    ASSERT_EQ(s.open(tdtest::fixture("mp3_long.mp3")), 0);
    ASSERT_TRUE(s.wait_download());
    const int64_t duration = get_duration();
    const std::vector<int> sizes = packet_sizes();
    ASSERT_GT(duration, 0);

    struct Case {
        const char *name;
        int64_t position_us;
        bool moves;
        double want_pos;
    } cases[] = {
        {"negative goes to the start", -5000000, true, 0.0},
        {"half way", duration / 2, true, static_cast<double>(duration / 2) * 0.000001},
        {"beyond the duration is the end, past the payload", duration + 1000000, false, 0.0},
        {"a quarter", duration / 4, true, static_cast<double>(duration / 4) * 0.000001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Start each case from a known cursor.
        pthread_mutex_lock(&g_queue_mutex);
        packetqueue.current_no_packet = 7;
        pthread_mutex_unlock(&g_queue_mutex);
        g_cur_pos = 1.25;
        tdtest::LogCapture log;
        seek_to(static_cast<int>(c.position_us));
        int64_t clamped = c.position_us < 0 ? 0 : std::min(c.position_us, duration);
        EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "seek position is " + std::to_string(clamped))) << log.dump();
        if (c.moves) {
            auto target = static_cast<int64_t>(static_cast<double>(clamped) / duration * g_file_size);
            EXPECT_EQ(cursor(), index_covering(sizes, target));
            EXPECT_DOUBLE_EQ(get_current_position(), c.want_pos);
        } else {
            EXPECT_EQ(cursor(), 7);
            EXPECT_DOUBLE_EQ(get_current_position(), 1.25);
        }
        EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "seek current_no_packet is " + std::to_string(cursor())));
    }
}

TEST(Seek, BeyondWhatIsDownloadedIsDropped) {
    Session s;
    // Reads start failing early, so that only the start is downloaded.
    ASSERT_EQ(s.open(tdtest::fixture("mp3_long.mp3")), 0);
    ASSERT_TRUE(tdtest::wait_until([] { return queued_packets() > 20; }, kWait));
    sm_test_inject_read_errors(100000, AVERROR(EIO));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    int c0 = cursor();
    double p0 = get_current_position();
    seek_to(static_cast<int>(get_duration() - 1000000));
    EXPECT_EQ(cursor(), c0);
    EXPECT_DOUBLE_EQ(get_current_position(), p0);
    sm_test_inject_read_errors(0, 0);
}

TEST(Seek, WithoutAnInputNothingChanges) {
    ASSERT_EQ(init_audioplayer(), 1);
    close_audioplayer();
    tdtest::LogCapture log;
    g_cur_pos = 0.5;
    seek_to(1000000);
    EXPECT_DOUBLE_EQ(get_current_position(), 0.5);
    EXPECT_TRUE(log.contains_prefix(ANDROID_LOG_WARN, "seek to 1000000 ignored")) << log.dump();
}

// The byte offset in the reference decode where the PCM of packet `index`
// begins, from the packets' own timestamps and the first packet's skip.
int64_t reference_offset_bytes(int index) {
    pthread_mutex_lock(&g_queue_mutex);
    AVPacket *view = av_packet_alloc();
    get_queue_packet(&packetqueue, view, 0);
    int64_t first_pts = view->pts;
    size_t n = 0;
    const uint8_t *sd = av_packet_get_side_data(view, AV_PKT_DATA_SKIP_SAMPLES, &n);
    uint32_t skip = 0;
    if (sd != nullptr && n >= 4) std::memcpy(&skip, sd, 4);
    queue_packet_forget(view);
    get_queue_packet(&packetqueue, view, index);
    int64_t pts = view->pts;
    queue_packet_forget(view);
    av_packet_free(&view);
    pthread_mutex_unlock(&g_queue_mutex);
    const AVStream *st = nullptr;
    for (unsigned i = 0; i < pFormatCtx->nb_streams && st == nullptr; i++)
        if (pFormatCtx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) st = pFormatCtx->streams[i];
    int rate = get_samplerate();
    int64_t samples = av_rescale_q(pts - first_pts, st->time_base, AVRational{1, rate});
    return (samples - skip) * get_channel() * 2;
}

TEST(Seek, PcmAfterASeekIsTheReferenceFromThatPacket) {
    struct Case { const char *file; int warmup_bytes; } cases[] = {
        {"flac_long.flac", 0},        // frames decode on their own
        // The bit reservoir reaches back up to 511 bytes, over two frames at
        // 128 kbit/s, and the synthesis filter and overlap state take one
        // frame more to settle: three frames of warm-up.
        {"mp3_long.mp3", 3 * 1152 * 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = tdtest::fixture(c.file);
        Session s;
        ASSERT_EQ(s.open(path), 0);
        ASSERT_TRUE(s.wait_download());
        std::vector<uint8_t> buf(8192 * 2);
        // Play a little, so that the decoder holds state from before.
        for (int i = 0; i < 5; i++) get_audio_buf(nullptr, nullptr, nullptr, 8192, buf.data(), 8192);
        seek_to(static_cast<int>(get_duration() / 2));
        const int landed = cursor();
        const int64_t offset = reference_offset_bytes(landed);
        std::vector<uint8_t> got = s.pull_all(8192, 8192);
        const std::vector<uint8_t> ref = tdtest::reference_pcm(path);
        ASSERT_GT(offset, 0);
        ASSERT_LT(static_cast<size_t>(offset + c.warmup_bytes), ref.size());
        std::vector<uint8_t> want(ref.begin() + offset + c.warmup_bytes, ref.end());
        ASSERT_GT(got.size(), static_cast<size_t>(c.warmup_bytes));
        got.erase(got.begin(), got.begin() + c.warmup_bytes);
        EXPECT_TRUE(tdtest::pcm_equal(got, want));
    }
}

TEST(Seek, RacingPullsKeepTheCursorConsistent) {
    Session s;
    ASSERT_EQ(s.open(tdtest::fixture("flac_long.flac")), 0);
    std::atomic<bool> stop{false};
    std::thread seeker([&] {
        int n = 0;
        while (!stop.load()) {
            seek_to(static_cast<int>((n++ * 7919) % 30000000));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    std::vector<uint8_t> buf(8192);
    for (int i = 0; i < 400; i++) {
        int r = get_audio_buf(nullptr, nullptr, nullptr, 4096, buf.data(), 8192);
        ASSERT_GE(r, 0);
        int c = cursor();
        ASSERT_GE(c, 0);
        ASSERT_LE(c, queued_packets());
    }
    stop = true;
    seeker.join();
}

}  // namespace
