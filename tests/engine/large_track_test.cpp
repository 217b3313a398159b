// A track past 2 GiB: four hours of CD audio as WAV (2.54 GB). Every byte of
// it is held in memory while it plays, so this is the one test of its kind,
// labelled "large" and run alone. The file is sparse (silence) but for one
// second of tone past the 2 GiB mark, written from what the ffmpeg command
// makes, so that the PCM found there can be told from anything else.
#include <android/log.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine_helpers.h"

using namespace engine_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 44100;
constexpr int kFrameBytes = 4;  // 16-bit stereo
constexpr int64_t kSeconds = 4 * 3600;
constexpr int64_t kDataBytes = kSeconds * kRate * kFrameBytes;  // 2,540,160,000
constexpr int64_t kToneAtSeconds = 3 * 3600 + 1800;             // past the 2 GiB mark
constexpr int kHeaderBytes = 44;

void put_le(std::vector<uint8_t> &out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The canonical 44-byte header of 16-bit stereo PCM at 44.1 kHz.
std::vector<uint8_t> wav_header() {
    std::vector<uint8_t> h;
    auto tag = [&h](const char *t) { h.insert(h.end(), t, t + 4); };
    tag("RIFF");
    put_le(h, static_cast<uint32_t>(36 + kDataBytes), 4);
    tag("WAVE");
    tag("fmt ");
    put_le(h, 16, 4);
    put_le(h, 1, 2);  // PCM
    put_le(h, 2, 2);  // channels
    put_le(h, kRate, 4);
    put_le(h, kRate * kFrameBytes, 4);
    put_le(h, kFrameBytes, 2);
    put_le(h, 16, 2);
    tag("data");
    put_le(h, static_cast<uint32_t>(kDataBytes), 4);
    return h;
}

// The sparse file, with a second of tone at kToneAtSeconds.
std::string make_four_hour_wav() {
    const std::string path = tdtest::temp_dir() + "/four-hours.wav";
    const tdtest::CommandResult tone = tdtest::run_command({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                                                            "sine=f=440:r=44100:d=1", "-ac", "2", "-f", "s16le", "-"});
    EXPECT_EQ(tone.exit_code, 0) << tone.err;
    EXPECT_EQ(tone.out.size(), static_cast<size_t>(kRate * kFrameBytes));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    const std::vector<uint8_t> header = wav_header();
    EXPECT_EQ(pwrite(fd, header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
    const off_t tone_at = kHeaderBytes + static_cast<off_t>(kToneAtSeconds * kRate * kFrameBytes);
    EXPECT_EQ(pwrite(fd, tone.out.data(), tone.out.size(), tone_at), static_cast<ssize_t>(tone.out.size()));
    EXPECT_EQ(ftruncate(fd, kHeaderBytes + kDataBytes), 0);
    ::close(fd);
    return path;
}

// What the ffmpeg command decodes from SECONDS on, for one second.
std::vector<uint8_t> reference_second(const std::string &path, int64_t seconds) {
    const tdtest::CommandResult r =
        tdtest::run_command({"ffmpeg", "-v", "error", "-nostdin", "-ss", std::to_string(seconds), "-i", path, "-t", "1",
                             "-f", "s16le", "-acodec", "pcm_s16le", "-"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::vector<uint8_t>(r.out.begin(), r.out.end());
}

TEST(LargeTrack, FourHoursOfWavKeepTheirByteCountsAndPlayPastTwoGibibytes) {
    const std::string path = make_four_hour_wav();
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::vector<uint8_t> want = reference_second(path, kToneAtSeconds);
    ASSERT_EQ(want.size(), static_cast<size_t>(kRate * kFrameBytes));
    // The tone is there, not the silence around it.
    ASSERT_NE(want, std::vector<uint8_t>(want.size(), 0));

    tdtest::LogCapture log;
    {
        Session s;
        ASSERT_EQ(s.open(path), 0);
        ASSERT_TRUE(tdtest::wait_until([] { return is_download_over() == 1; }, std::chrono::minutes(3)));
        {
            pthread_mutex_lock(&g_queue_mutex);
            const int exported = packetqueue.size;
            const int64_t held = packetqueue.payload_bytes;
            pthread_mutex_unlock(&g_queue_mutex);
            EXPECT_EQ(held, kDataBytes);
            EXPECT_EQ(exported, INT_MAX) << "the 32-bit field stops at its largest value";
        }
        EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "packetqueue.size is " + std::to_string(kDataBytes)));
        EXPECT_EQ(get_duration(), kSeconds * 1000000);
        EXPECT_EQ(get_cache_percent(), 100);

        seek_to_us(kToneAtSeconds * 1000000);
        EXPECT_DOUBLE_EQ(get_current_position(), static_cast<double>(kToneAtSeconds));
        std::vector<uint8_t> got;
        std::vector<uint8_t> buf(8192);
        while (got.size() < want.size()) {
            const int n = get_audio_buf(nullptr, nullptr, nullptr, 8192, buf.data(), 8192);
            ASSERT_GT(n, 0) << "after " << got.size() << " bytes";
            got.insert(got.end(), buf.begin(), buf.begin() + n);
        }
        got.resize(want.size());
        EXPECT_TRUE(tdtest::pcm_equal(got, want));

        // Freed on a thread of its own, as any large queue is.
        const auto t0 = Clock::now();
        close_audioplayer();
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(90)) << "close waited for the queue's memory";
    }
    unlink(path.c_str());
}

}  // namespace
