// A mixed MP3 plays back as its original: the media layer undoes the mixing
// when the trailer is found at open.
#include <android/log.h>
#include <gtest/gtest.h>

#include <string>

#include "engine_helpers.h"
#include "mix/scrambler.h"

using namespace engine_test;

namespace {

std::vector<uint8_t> play(const std::string &path) {
    Session s;
    EXPECT_EQ(s.open(path), 0);
    return s.pull_all(8192, 8192 + 4608);
}

TEST(MixPlayback, AMixedFilePlaysAsItsOriginal) {
    for (const char *name : {"mp3_stereo.mp3", "mp3_cover.mp3", "mp3_vbr.mp3", "mp3_8k.mp3"}) {
        SCOPED_TRACE(name);
        const std::string original = tdtest::fixture(name);
        const std::string mixed = tdtest::temp_dir() + "/mixed-" + name;
        ASSERT_EQ(audio_handle(original.c_str(), mixed.c_str()), 1);

        tdtest::LogCapture log;
        std::vector<uint8_t> got = play(mixed);
        EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "is mix audio")) << log.dump();
        EXPECT_TRUE(tdtest::pcm_equal(got, tdtest::reference_pcm(original)));
        EXPECT_EQ(get_audio_type(mixed.c_str()), 2);
    }
}

TEST(MixPlayback, WithoutTheSwitchTheMixedBytesAreHeard) {
    // The same mixed bytes without their trailer: nothing turns the
    // un-mixing on, and the audio is not the original's.
    const std::string original = tdtest::fixture("mp3_stereo.mp3");
    const std::string mixed = tdtest::temp_dir() + "/mixed-untagged.mp3";
    ASSERT_EQ(audio_handle(original.c_str(), mixed.c_str()), 1);
    std::vector<uint8_t> bytes = tdtest::read_file(mixed);
    ASSERT_GT(bytes.size(), 4u);
    bytes.resize(bytes.size() - 4);
    tdtest::write_file(mixed, bytes);

    tdtest::LogCapture log;
    std::vector<uint8_t> got = play(mixed);
    EXPECT_TRUE(log.contains(ANDROID_LOG_INFO, "not mix audio"));
    EXPECT_FALSE(tdtest::pcm_equal(got, tdtest::reference_pcm(original)));
}

TEST(MixPlayback, APlainFileAfterAMixedOneIsNotUnmixed) {
    const std::string original = tdtest::fixture("mp3_mono.mp3");
    const std::string mixed = tdtest::temp_dir() + "/mixed-then-plain.mp3";
    ASSERT_EQ(audio_handle(original.c_str(), mixed.c_str()), 1);
    EXPECT_TRUE(tdtest::pcm_equal(play(mixed), tdtest::reference_pcm(original)));
    EXPECT_TRUE(tdtest::pcm_equal(play(original), tdtest::reference_pcm(original)));
}

}  // namespace
