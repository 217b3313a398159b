// The end of the audio: tags and pictures after an MP3's last frame are not
// played, the last pull gives the last samples and then 0, and the duration
// is the audio's once the whole file is read.
//
// The reference for a tagged file is the ffmpeg command's decode of the same
// audio without the tag (tag_audio.mp3, the bytes the tag follows), not of
// the tagged file: ffmpeg decodes the tag's bytes as damaged frames, and
// behind a large tag its demuxer gives up the LAME header's trim of the
// encoder's padding at the end.
#include <android/log.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine_helpers.h"
#include "http_server.h"

using namespace engine_test;

namespace {

constexpr int kMp3FrameSamples = 1152;
constexpr int kAacFrameSamples = 1024;

// The length of a reference decode, in microseconds.
int64_t length_us(const std::vector<uint8_t> &pcm, int channels, int rate) {
    return static_cast<int64_t>(pcm.size() / (2 * static_cast<size_t>(channels))) * 1000000 / rate;
}

// The duration is the audio's length, to within one frame.
::testing::AssertionResult duration_is_audio_length(const std::vector<uint8_t> &reference, int frame_samples) {
    const int64_t want = length_us(reference, get_channel(), get_samplerate());
    const int64_t frame_us = int64_t{frame_samples} * 1000000 / get_samplerate();
    const int64_t got = get_duration();
    if (std::llabs(got - want) <= frame_us) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "duration " << got << " us, the audio lasts " << want << " us";
}

TEST(TrailingTags, TheAudioAloneIsPlayedAndTheLastPullEndsWithZero) {
    const std::string audio = tdtest::fixture("tag_audio.mp3");
    const std::vector<uint8_t> reference = tdtest::reference_pcm(audio);
    const std::string audio_end = std::to_string(tdtest::read_file(audio).size());
    // The appended ID3v2 tag: the one FFmpeg wrote, and a footer.
    const std::string id3v2_bytes = std::to_string(tdtest::read_file(tdtest::fixture("tag_parts/id3v24.tag")).size() + 10);
    const struct {
        const char *file;
        const char *log;  // what the engine says of the tag, "" when the demuxer itself stops before it
    } cases[] = {
        {"tag_apev2.mp3", "the audio ends at byte %: an APEv2 tag follows"},
        {"tag_lyrics3.mp3", "the audio ends at byte %: a Lyrics3 tag follows"},
        {"tag_id3v1.mp3", ""},
        {"tag_id3v24.mp3", "an ID3v2 tag of # bytes at byte % is not audio"},
        {"tag_png.mp3", "the audio ends at byte %: a PNG picture follows"},
        {"tag_jpeg.mp3", "the audio ends at byte %: a JPEG picture follows"},
        {"tag_audio.mp3", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        tdtest::LogCapture log;
        Session s;
        ASSERT_EQ(s.open(tdtest::fixture(c.file)), 0);
        ASSERT_TRUE(s.wait_download());
        EXPECT_TRUE(duration_is_audio_length(reference, kMp3FrameSamples));
        // Every pull is 0 or more; the last ones, after the final samples, 0.
        EXPECT_TRUE(tdtest::pcm_equal(s.pull_all(8192, 8192), reference));
        std::string line = c.log;
        if (const size_t at = line.find('%'); at != std::string::npos) line.replace(at, 1, audio_end);
        if (const size_t at = line.find('#'); at != std::string::npos) line.replace(at, 1, id3v2_bytes);
        if (!line.empty()) {
            EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, line)) << log.dump();
        }
    }
}

// Before the whole file is read, the duration is the demuxer's estimate (from
// the bit rate and the file's size, far off for a file with a 3 MB tag, a
// little for raw AAC); once it is, the audio's own length.
TEST(TrailingTags, TheDurationIsTheEstimateUntilTheWholeFileIsRead) {
    const struct {
        const char *file;
        const char *reference;  // the audio the file holds
        int frame_samples;
    } cases[] = {
        {"tag_apev2.mp3", "tag_audio.mp3", kMp3FrameSamples},
        {"seek_adts.aac", "seek_adts.aac", kAacFrameSamples},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = tdtest::fixture(c.file);
        tdtest::HttpServer server;
        server.serve("/track", tdtest::read_file(path));
        tdtest::Fault stall;
        stall.stall_ms = 1500;
        stall.stall_after_bytes = 120000;  // inside the audio, past what the open reads
        server.set_fault("/track", stall);
        Session s;
        ASSERT_EQ(s.open(server.url("/track")), 0);
        EXPECT_EQ(get_duration(), tdtest::probe(path).duration_us);
        EXPECT_EQ(is_download_over(), 0);
        ASSERT_TRUE(s.wait_download());
        EXPECT_TRUE(duration_is_audio_length(tdtest::reference_pcm(tdtest::fixture(c.reference)), c.frame_samples));
    }
}

}  // namespace
