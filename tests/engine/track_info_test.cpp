// What a player shows of a track beside its audio: its tags (as ffprobe
// reads them, keys in lower case, in UTF-8 whatever the tag's encoding),
// its cover picture as stored, and the stretch of it that is downloaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine_helpers.h"

using namespace engine_test;

namespace {

namespace fs = std::filesystem;

using Tags = std::map<std::string, std::string>;

// ffprobe's tags of SECTION ("format" or the first audio stream's).
Tags ffprobe_tags(const std::string &file, const std::string &section) {
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    if (section == "stream") argv.insert(argv.end(), {"-select_streams", "a:0"});
    argv.insert(argv.end(), {"-show_entries", section + "_tags", "-of", "default=nw=1", file});
    const tdtest::CommandResult r = tdtest::run_command(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Tags tags;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("TAG:", 0) != 0) continue;
        const size_t eq = line.find('=');
        std::string key = line.substr(4, eq - 4);
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        tags.emplace(key, line.substr(eq + 1));
    }
    return tags;
}

// The container's tags, then the stream's for keys the container lacks.
Tags expected_tags(const std::string &file) {
    Tags tags = ffprobe_tags(file, "format");
    for (const auto &[k, v] : ffprobe_tags(file, "stream")) tags.emplace(k, v);
    return tags;
}

Tags tags_of_open_track() {
    Tags out;
    for (const auto &[k, v] : tonedeck::track_tags()) EXPECT_TRUE(out.emplace(k, v).second) << "twice: " << k;
    return out;
}

bool ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-nostdin", "-y"});
    const tdtest::CommandResult r = tdtest::run_command(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0;
}

// Every container the fixtures have: the tags are ffprobe's.
TEST(TrackInfo, TagsAreTheContainersAsFfprobeReadsThem) {
    struct Case {
        const char *name;
        bool tagged;  // the fixture has tags (one has none)
    } cases[] = {{"tag_id3v24.mp3", true}, {"tag_apev2.mp3", true}, {"tag_id3v1.mp3", true}, {"flac16.flac", false},
                 {"vorbis.ogg", true},     {"opus.opus", true},     {"aac.m4a", true},       {"seek_flac.mka", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = tdtest::fixture(c.name);
        const Tags want = expected_tags(file);
        EXPECT_EQ(want.empty(), !c.tagged);
        Session s;
        ASSERT_EQ(s.open(file), 0);
        EXPECT_EQ(tags_of_open_track(), want);
    }
    close_audioplayer();
    EXPECT_TRUE(tonedeck::track_tags().empty()) << "a closed track has none";
}

// Text beyond ASCII in each of ID3v2's encodings FFmpeg writes (UTF-16 in
// v2.3, UTF-8 in v2.4, Latin-1 in ID3v1), in Vorbis comments and MP4 atoms,
// comes out in UTF-8.
TEST(TrackInfo, NonAsciiTagsComeOutInUtf8) {
    const tdtest::TempDir dir;
    const std::string title = "Bj\xc3\xb6rk \xe2\x80\x93 J\xc3\xb3ga \xf0\x9f\x8e\xb5";  // with an emoji
    struct Case {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"id3v23.mp3", {"-c:a", "libmp3lame", "-id3v2_version", "3"}},
        {"id3v24.mp3", {"-c:a", "libmp3lame", "-id3v2_version", "4"}},
        {"comments.ogg", {"-c:a", "libvorbis"}},
        {"atoms.m4a", {"-c:a", "aac"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = (dir.path() / c.name).string();
        std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=d=1", "-metadata", "title=" + title,
                                         "-metadata", "artist=S\xc3\xa9verine"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(file);
        ASSERT_TRUE(ffmpeg(args));
        Session s;
        ASSERT_EQ(s.open(file), 0);
        const Tags tags = tags_of_open_track();
        EXPECT_EQ(tags.count("title") ? tags.at("title") : "", title);
        EXPECT_EQ(tags.count("artist") ? tags.at("artist") : "", "S\xc3\xa9verine");
    }
}

// A cover of about 3 MB comes out as stored, byte for byte; a track
// without one has none.
TEST(TrackInfo, TheCoverPictureAsStored) {
    const tdtest::TempDir dir;
    const std::string cover = (dir.path() / "cover.png").string();
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "nullsrc=s=1024x1024,geq=random(1)*255:random(2)*255:random(3)*255",
                        "-frames:v", "1", cover}));
    const std::vector<uint8_t> png = tdtest::read_file(cover);
    ASSERT_GT(png.size(), 2u * 1024 * 1024);
    const std::string track = (dir.path() / "covered.mp3").string();
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=d=2", "-i", cover, "-map", "0", "-map", "1", "-c:a", "libmp3lame",
                        "-c:v", "copy", "-id3v2_version", "3", "-metadata:s:v", "comment=Cover (front)", track}));
    {
        Session s;
        ASSERT_EQ(s.open(track), 0);
        EXPECT_TRUE(tonedeck::track_cover() == png);
        // And the audio plays as it would.
        EXPECT_TRUE(tdtest::pcm_equal(s.pull_all(8192, 8192 + 65536), tdtest::reference_pcm(track)));
    }
    Session s;
    ASSERT_EQ(s.open(tdtest::fixture("mp3_stereo.mp3")), 0);
    EXPECT_TRUE(tonedeck::track_cover().empty());
}

// A local track is downloaded whole once its download is over: one
// stretch from 0 to its end.
TEST(TrackInfo, ALocalTrackIsOneStretchOnceRead) {
    const std::string file = tdtest::fixture("flac16.flac");
    Session s;
    ASSERT_EQ(s.open(file), 0);
    ASSERT_TRUE(s.wait_download());
    const std::vector<std::pair<int64_t, int64_t>> ranges = tonedeck::buffered_ranges();
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].first, 0);
    const int64_t samples = static_cast<int64_t>(tdtest::reference_pcm(file).size() / 4);
    EXPECT_NEAR(static_cast<double>(ranges[0].second), samples * 1e6 / get_samplerate(), 1.0);
    close_audioplayer();
    EXPECT_TRUE(tonedeck::buffered_ranges().empty());
}

}  // namespace
