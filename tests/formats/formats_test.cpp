// MPEG audio frame headers and encoder tags, and the tags around the audio:
// the readers of formats/ against hand-made bytes (every field and every
// reserved value) and against the files the ffmpeg command writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/flac.h"
#include "formats/mpeg_audio.h"
#include "formats/tags.h"
#include "test_support.h"

namespace {

namespace mpeg_audio = tonedeck::formats::mpeg_audio;
namespace tags = tonedeck::formats::tags;
namespace flac = tonedeck::formats::flac;

struct HeaderCase {
    const char *name;
    std::vector<uint8_t> bytes;
    bool valid;
    int version, layer, bitrate_bps, sample_rate, samples, frame_bytes;
    bool mono, crc;
};

TEST(MpegAudio, HeadersSayTheirFrames) {
    const HeaderCase cases[] = {
        {"MPEG-1 layer III 128k 44100 padded", {0xFF, 0xFB, 0x92, 0x40}, true, mpeg_audio::kMpeg1, mpeg_audio::kLayer3,
         128000, 44100, 1152, 418, false, false},
        {"MPEG-1 layer III 320k 48000 mono", {0xFF, 0xFB, 0xE4, 0xC0}, true, mpeg_audio::kMpeg1, mpeg_audio::kLayer3,
         320000, 48000, 1152, 960, true, false},
        {"MPEG-2 layer III 64k 22050 with CRC", {0xFF, 0xF2, 0x80, 0x00}, true, mpeg_audio::kMpeg2, mpeg_audio::kLayer3,
         64000, 22050, 576, 208, false, true},
        {"MPEG-2.5 layer III 8k 8000", {0xFF, 0xE3, 0x18, 0x00}, true, mpeg_audio::kMpeg25, mpeg_audio::kLayer3, 8000,
         8000, 576, 72, false, false},
        {"MPEG-1 layer II 192k 48000", {0xFF, 0xFD, 0xA4, 0x00}, true, mpeg_audio::kMpeg1, mpeg_audio::kLayer2, 192000,
         48000, 1152, 576, false, false},
        {"MPEG-1 layer I 384k 32000", {0xFF, 0xFF, 0xC8, 0x00}, true, mpeg_audio::kMpeg1, mpeg_audio::kLayer1, 384000,
         32000, 384, 576, false, false},
        {"free format", {0xFF, 0xFB, 0x00, 0x00}, true, mpeg_audio::kMpeg1, mpeg_audio::kLayer3, 0, 44100, 1152, 0,
         false, false},
        {"reserved version", {0xFF, 0xEB, 0x90, 0x00}, false, 0, 0, 0, 0, 0, 0, false, false},
        {"reserved layer", {0xFF, 0xF9, 0x90, 0x00}, false, 0, 0, 0, 0, 0, 0, false, false},
        {"forbidden bitrate", {0xFF, 0xFB, 0xF0, 0x00}, false, 0, 0, 0, 0, 0, 0, false, false},
        {"reserved rate", {0xFF, 0xFB, 0x9C, 0x00}, false, 0, 0, 0, 0, 0, 0, false, false},
        {"no sync", {0xFF, 0x7B, 0x90, 0x00}, false, 0, 0, 0, 0, 0, 0, false, false},
        {"too short", {0xFF, 0xFB, 0x90}, false, 0, 0, 0, 0, 0, 0, false, false},
    };
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<mpeg_audio::FrameHeader> h = mpeg_audio::parse_header(c.bytes);
        ASSERT_EQ(h.has_value(), c.valid);
        EXPECT_EQ(mpeg_audio::frame_samples(c.bytes), c.valid ? c.samples : 0);
        if (!h) continue;
        EXPECT_EQ(h->version, c.version);
        EXPECT_EQ(h->layer, c.layer);
        EXPECT_EQ(h->bitrate_bps, c.bitrate_bps);
        EXPECT_EQ(h->sample_rate, c.sample_rate);
        EXPECT_EQ(h->samples, c.samples);
        EXPECT_EQ(h->frame_bytes, c.frame_bytes);
        EXPECT_EQ(h->mono, c.mono);
        EXPECT_EQ(h->crc, c.crc);
    }
}

TEST(MpegAudio, SideInformationByVersionAndChannels) {
    struct Case {
        std::vector<uint8_t> bytes;
        int side_info_bytes;
    } cases[] = {
        {{0xFF, 0xFB, 0x90, 0x00}, 32},  // MPEG-1 stereo
        {{0xFF, 0xFB, 0x90, 0xC0}, 17},  // MPEG-1 mono
        {{0xFF, 0xF3, 0x90, 0x00}, 17},  // MPEG-2 stereo
        {{0xFF, 0xE3, 0x90, 0xC0}, 9},   // MPEG-2.5 mono
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.side_info_bytes));
        const std::optional<mpeg_audio::FrameHeader> h = mpeg_audio::parse_header(c.bytes);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->side_info_bytes(), c.side_info_bytes);
    }
}

// The first frame of a file the ffmpeg command wrote, after its ID3v2 tag.
std::vector<uint8_t> first_frame(const std::vector<uint8_t> &file) {
    const int64_t at = tags::id3v2_tag_bytes(file);
    if (at < 0 || static_cast<size_t>(at) >= file.size()) return {};
    const auto from = file.begin() + at;
    return std::vector<uint8_t>(from, from + std::min<int64_t>(mpeg_audio::kMaxFrameBytes, file.end() - from));
}

// The encoder's tag of each fixture counts the frames that FFmpeg's demuxer
// hands on as packets (the tag's own frame is none), with LAME's padding.
TEST(MpegAudio, TheEncodersTagCountsTheFrames) {
    for (const char *name : {"mp3_stereo.mp3", "mp3_mono.mp3", "mp3_vbr.mp3"}) {
        SCOPED_TRACE(name);
        const std::string path = tdtest::fixture(name);
        const std::vector<uint8_t> frame = first_frame(tdtest::read_file(path));
        const std::optional<mpeg_audio::XingTag> tag = mpeg_audio::parse_xing(frame);
        ASSERT_TRUE(tag);
        EXPECT_TRUE(tag->lame);
        EXPECT_EQ(tag->frames, tdtest::probe(path).audio_packets);
        EXPECT_GT(tag->padding, 0);
        const std::optional<mpeg_audio::FrameHeader> h = mpeg_audio::parse_header(frame);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->sample_rate, tdtest::probe(path).sample_rate);
        EXPECT_EQ(tag->frame_samples, h->samples);
    }
    // A frame of audio has no tag.
    const std::vector<uint8_t> file = tdtest::read_file(tdtest::fixture("mp3_stereo.mp3"));
    const std::vector<uint8_t> frame = first_frame(file);
    const std::optional<mpeg_audio::FrameHeader> h = mpeg_audio::parse_header(frame);
    ASSERT_TRUE(h && h->frame_bytes > 0);
    const size_t next = static_cast<size_t>(tags::id3v2_tag_bytes(file) + h->frame_bytes);
    EXPECT_FALSE(mpeg_audio::parse_xing(std::span<const uint8_t>(file).subspan(next, mpeg_audio::kMaxFrameBytes)));
}

TEST(Flac, BlockSizesByTheirCodes) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int samples;
    } cases[] = {
        {"code 1", {0xFF, 0xF8, 0x19, 0x08, 0x00}, 192},
        {"code 5", {0xFF, 0xF8, 0x59, 0x08, 0x00}, 4608},
        {"code 12", {0xFF, 0xF8, 0xC9, 0x08, 0x00}, 4096},
        {"code 6, a byte after the number", {0xFF, 0xF8, 0x69, 0x08, 0x00, 99}, 100},
        {"code 7, two bytes after a two-byte number", {0xFF, 0xF9, 0x79, 0x08, 0xC2, 0x80, 0x01, 0x00}, 257},
        {"code 0, reserved", {0xFF, 0xF8, 0x09, 0x08, 0x00}, 0},
        {"no sync", {0xFF, 0xF0, 0x19, 0x08, 0x00}, 0},
        {"code 7 cut short", {0xFF, 0xF8, 0x79, 0x08, 0x00, 0x01}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(flac::block_size(c.bytes), c.samples);
    }
}

// STREAMINFO and every frame header of a file the ffmpeg command wrote: the
// headers follow one another by their first samples and block sizes, and a
// header is not found one byte in.
TEST(Flac, HeadersOfAWholeFile) {
    const std::vector<uint8_t> file = tdtest::read_file(tdtest::fixture("flac_long.flac"));
    ASSERT_GT(file.size(), 8u + flac::kStreamInfoBytes);
    // "fLaC", then the STREAMINFO block's 4-byte header.
    flac::Stream s;
    ASSERT_TRUE(flac::stream_info(std::span<const uint8_t>(file).subspan(8), &s));
    const tdtest::ProbeInfo info = tdtest::probe(tdtest::fixture("flac_long.flac"));
    EXPECT_EQ(s.rate, info.sample_rate);
    EXPECT_EQ(s.channels, info.channels);
    int64_t next_sample = 0;
    int frames = 0;
    const std::span<const uint8_t> bytes(file);
    for (size_t at = 0; at + flac::kMaxHeaderBytes < bytes.size(); at++) {
        flac::FrameHeader h;
        if (!flac::header_at(bytes.subspan(at), s, &h)) continue;
        if (h.first_sample != next_sample) continue;  // a sync code inside a frame that passed by chance
        EXPECT_FALSE(flac::header_at(bytes.subspan(at + 1), s, &h) && h.first_sample == next_sample + h.blocksize);
        next_sample += h.blocksize;
        frames++;
    }
    EXPECT_EQ(next_sample, s.total_samples);
    EXPECT_EQ(frames, info.audio_packets);
}

TEST(Tags, Id3v2SizesAndWhatEndsTheAudio) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int64_t size;
    } cases[] = {
        {"v3, 257 bytes of frames", {'I', 'D', '3', 3, 0, 0x00, 0, 0, 2, 1}, 10 + 257},
        {"v4 with a footer", {'I', 'D', '3', 4, 0, 0x10, 0, 0, 0, 100}, 10 + 100 + 10},
        {"a size byte with its top bit", {'I', 'D', '3', 3, 0, 0, 0, 0x80, 0, 0}, 0},
        {"version 0xFF", {'I', 'D', '3', 0xFF, 0, 0, 0, 0, 0, 1}, 0},
        {"too short", {'I', 'D', '3', 3, 0, 0, 0, 0, 0}, 0},
        {"no tag", {'T', 'A', 'G', 3, 0, 0, 0, 0, 0, 1}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tags::id3v2_tag_bytes(c.bytes), c.size);
    }
    struct End {
        std::string bytes;
        const char *what;
    } ends[] = {
        {"APETAGEX\xd0\x07", "an APEv2 tag"},   {"LYRICSBEGINxx", "a Lyrics3 tag"},
        {"TAGtitle", "an ID3v1 tag"},           {"\x89PNG\r\n\x1a\n....", "a PNG picture"},
        {"\xFF\xD8\xFF\xE0", "a JPEG picture"}, {"\xFF\xFB\x90\x00", nullptr},
    };
    for (const End &e : ends) {
        SCOPED_TRACE(e.bytes);
        const std::span<const uint8_t> p(reinterpret_cast<const uint8_t *>(e.bytes.data()), e.bytes.size());
        const char *what = tags::end_of_audio(p);
        if (e.what == nullptr) {
            EXPECT_EQ(what, nullptr);
        } else {
            ASSERT_NE(what, nullptr);
            EXPECT_STREQ(what, e.what);
        }
    }
}

}  // namespace
