// A track past 2 GB and past what a 32-bit process can hold in memory: a WAV
// of 3 GB, silence (a sparse file) but for one second of tone far in, past
// the 32-bit byte offsets and the 32-bit microseconds. It must open, seek
// and play like any other, also where long and pointers have 32 bits, and
// without holding the track in memory: a phone's 32-bit process has less
// than 3 GB to give (qemu-arm gives its guest all of 4 GB, so only the
// process's peak resident size tells there).
#include <android/log.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "engine_helpers.h"
#include "test_support.h"

namespace {

using engine_test::Session;

constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr int64_t kFrameBytes = kChannels * 2;
constexpr int64_t kDataBytes = 3000000000LL;
constexpr int64_t kHeaderBytes = 44;
// The tone's place: 4 h 30 min in, about 2.86 GB into the file.
constexpr int64_t kToneSample = 16200LL * kRate;

void put_le(std::vector<uint8_t> &out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The canonical 44-byte header of 16-bit stereo PCM with kDataBytes of data.
std::vector<uint8_t> wav_header() {
    std::vector<uint8_t> h;
    const auto tag = [&h](const char *t) { h.insert(h.end(), t, t + 4); };
    tag("RIFF");
    put_le(h, static_cast<uint64_t>(kDataBytes + kHeaderBytes - 8), 4);
    tag("WAVE");
    tag("fmt ");
    put_le(h, 16, 4);
    put_le(h, 1, 2);  // PCM
    put_le(h, kChannels, 2);
    put_le(h, kRate, 4);
    put_le(h, static_cast<uint64_t>(kRate * kFrameBytes), 4);
    put_le(h, static_cast<uint64_t>(kFrameBytes), 2);
    put_le(h, 16, 2);
    tag("data");
    put_le(h, static_cast<uint64_t>(kDataBytes), 4);
    return h;
}

bool pwrite_all(int fd, const std::vector<uint8_t> &bytes, int64_t offset) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<int64_t>(done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The file, made sparse: the header, a hole, the tone, a hole to the end.
// Returns the tone's PCM, which is what a seek to it must play.
std::vector<uint8_t> make_large_wav(const std::string &path) {
    const tdtest::CommandResult tone =
        tdtest::run_command({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=f=1000:r=44100:d=1",
                             "-ac", "2", "-f", "s16le", "-acodec", "pcm_s16le", "-"});
    EXPECT_EQ(tone.exit_code, 0) << tone.err;
    const std::vector<uint8_t> pcm(tone.out.begin(), tone.out.end());
    EXPECT_EQ(pcm.size(), static_cast<size_t>(kRate * kFrameBytes));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return pcm;
    EXPECT_TRUE(pwrite_all(fd, wav_header(), 0));
    EXPECT_TRUE(pwrite_all(fd, pcm, kHeaderBytes + kToneSample * kFrameBytes));
    EXPECT_EQ(ftruncate(fd, kHeaderBytes + kDataBytes), 0);
    ::close(fd);
    return pcm;
}

int64_t sample_us(int64_t sample) { return sample * 1000000 / kRate; }

// The peak resident size of this process so far (VmHWM), in bytes; -1 when
// the kernel does not tell.
int64_t peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

TEST(LargeFile, ThreeGigabyteWavOpensSeeksAndPlays) {
    const std::string path = tdtest::temp_dir() + "/three-gigabytes.wav";
    const std::vector<uint8_t> tone = make_large_wav(path);
    ASSERT_FALSE(tone.empty());

    const int64_t peak_before_bytes = peak_resident_bytes();
    ASSERT_GT(peak_before_bytes, 0);
    tdtest::LogCapture log;
    Session s;
    ASSERT_EQ(s.open(path), 0);
    EXPECT_EQ(get_duration(), tdtest::probe(path).duration_us);
    ASSERT_TRUE(tdtest::wait_until([] { return is_download_over() == 1; }, std::chrono::minutes(10)));
    EXPECT_EQ(get_cache_percent(), 100);

    // The byte count is 64-bit; the exported 32-bit field stops at its
    // largest value.
    {
        pthread_mutex_lock(&g_queue_mutex);
        const int exported = packetqueue.size;
        const int64_t held = packetqueue.payload_bytes;
        pthread_mutex_unlock(&g_queue_mutex);
        EXPECT_EQ(held, kDataBytes);
        EXPECT_EQ(exported, INT_MAX);
    }
    EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "packetqueue.size is " + std::to_string(kDataBytes))) << log.dump();

    // Into the tone, past 2^31 bytes and 2^31 microseconds.
    const int64_t at_us = sample_us(kToneSample);
    seek_to_us(at_us);
    EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "seek position is " + std::to_string(at_us))) << log.dump();
    EXPECT_EQ(get_current_position(), static_cast<double>(at_us) / 1e6);
    const std::vector<uint8_t> got = s.pull_all(8192, 8192, static_cast<int>(tone.size() / 8192));
    ASSERT_GE(got.size(), tone.size() / 2);
    EXPECT_TRUE(tdtest::pcm_equal(got, std::vector<uint8_t>(tone.begin(), tone.begin() + static_cast<ptrdiff_t>(got.size()))));

    // The silence before it, and the end of the track.
    seek_to_us(at_us - 1000000);
    const std::vector<uint8_t> before = s.pull_all(8192, 8192, 4);
    ASSERT_FALSE(before.empty());
    EXPECT_TRUE(std::all_of(before.begin(), before.end(), [](uint8_t b) { return b == 0; }));
    const int64_t total_samples = kDataBytes / kFrameBytes;
    const int64_t near_end_us = sample_us(total_samples) - 500000;
    seek_to_us(near_end_us);
    const std::vector<uint8_t> last = s.pull_all(8192, 8192);
    EXPECT_EQ(static_cast<int64_t>(last.size()), (total_samples - near_end_us * kRate / 1000000) * kFrameBytes);

    // Downloaded whole, sought and played, with a third of it at most ever
    // resident.
    EXPECT_LT(peak_resident_bytes() - peak_before_bytes, kDataBytes / 3);

    // The index of some 700 000 packets is freed on a thread of its own.
    const auto t0 = std::chrono::steady_clock::now();
    close_audioplayer();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    unlink(path.c_str());
}

}  // namespace
