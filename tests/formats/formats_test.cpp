// MPEG audio frame headers and encoder tags, and the tags around the audio:
// the readers of formats/ against hand-made bytes (every field and every
// reserved value) and against the files the ffmpeg command writes; and the
// codecs' pre-roll, of the seek and of the moved download, against a model
// of the packet queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/flac.h"
#include "formats/gapless.h"
#include "formats/icy.h"
#include "formats/mpeg_audio.h"
#include "formats/preroll.h"
#include "formats/tags.h"
#include "test_support.h"

namespace {

namespace mpeg_audio = tonedeck::formats::mpeg_audio;
namespace tags = tonedeck::formats::tags;
namespace flac = tonedeck::formats::flac;
namespace preroll = tonedeck::formats::preroll;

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

// A stream's parameters as the demuxer gives them; FRAME_SIZE 0 where the
// stream does not say (Vorbis, Opus), BIT_RATE 0 where it is not known.
struct ParFree {
    void operator()(AVCodecParameters *par) const { avcodec_parameters_free(&par); }
};
using Par = std::unique_ptr<AVCodecParameters, ParFree>;

Par stream_par(AVCodecID codec, int sample_rate, int frame_size = 0, int64_t bit_rate = 0) {
    Par par(avcodec_parameters_alloc());
    if (par == nullptr) return par;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = codec;
    par->sample_rate = sample_rate;
    par->frame_size = frame_size;
    par->bit_rate = bit_rate;
    return par;
}

int64_t margin_us(AVCodecID codec, int sample_rate, int frame_size = 0, int64_t bit_rate = 0) {
    const Par par = stream_par(codec, sample_rate, frame_size, bit_rate);
    return par != nullptr ? preroll::moved_margin_us(*par) : -1;
}

// The main data of packets [FROM, TO) of SIZES.
int64_t main_data_bytes(const std::function<int(int)> &sizes, int from, int to) {
    int64_t bytes = 0;
    for (int i = from; i < to; i++) bytes += std::max(0, sizes(i) - mpeg_audio::kOverheadBytes);
    return bytes;
}

enum class Walk { kNone, kByTime, kByPackets, kOverTheReservoir };

// Each codec's entry by what its decoder carries from frame to frame: a
// lookup that took every MPEG audio codec for MP3, DTS for lossless or
// Opus for a codec counted in packets shows here.
TEST(Preroll, EachCodecWalksByItsKind) {
    const struct Case {
        const char *name;
        AVCodecID codec;
        Walk walk;
    } cases[] = {
        {"Opus", AV_CODEC_ID_OPUS, Walk::kByTime},
        {"AAC", AV_CODEC_ID_AAC, Walk::kByPackets},
        {"Vorbis", AV_CODEC_ID_VORBIS, Walk::kByPackets},
        {"MP2", AV_CODEC_ID_MP2, Walk::kByPackets},
        {"DTS, lossy and lossless", AV_CODEC_ID_DTS, Walk::kByPackets},
        {"no descriptor", AV_CODEC_ID_NONE, Walk::kByPackets},
        {"MP3", AV_CODEC_ID_MP3, Walk::kOverTheReservoir},
        {"FLAC", AV_CODEC_ID_FLAC, Walk::kNone},
        {"ALAC", AV_CODEC_ID_ALAC, Walk::kNone},
        {"PCM", AV_CODEC_ID_PCM_S16LE, Walk::kNone},
    };
    constexpr int kTarget = 100;
    const std::function<int(int)> tiny = [](int) { return 1; };
    const std::function<int(int)> large = [](int) { return 1500; };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const preroll::Preroll p = preroll::preroll_of(c.codec);
        EXPECT_EQ(p.none(), c.walk == Walk::kNone);
        EXPECT_EQ(p.us > 0, c.walk == Walk::kByTime);
        EXPECT_EQ(p.mp3_reservoir, c.walk == Walk::kOverTheReservoir);
        EXPECT_FALSE(p.us > 0 && p.packets > 0) << "a walk by time and by packets at once";
        const int64_t margin = margin_us(c.codec, 44100, 1024, 128000);
        const int64_t margin_without_rate = margin_us(c.codec, 0);
        switch (c.walk) {
            case Walk::kNone:
                EXPECT_EQ(preroll::walk_back_start(p, kTarget, tiny), kTarget);
                EXPECT_EQ(margin, 0);
                EXPECT_EQ(margin_without_rate, 0);
                break;
            case Walk::kByTime:
                EXPECT_GT(margin, p.us);
                EXPECT_GT(margin_without_rate, p.us);
                break;
            case Walk::kByPackets:
                // The packets' sizes say nothing here.
                EXPECT_LT(preroll::walk_back_start(p, kTarget, large), kTarget);
                EXPECT_EQ(preroll::walk_back_start(p, kTarget, tiny), preroll::walk_back_start(p, kTarget, large));
                EXPECT_GT(margin, 0);
                EXPECT_GT(margin_without_rate, 0);
                break;
            case Walk::kOverTheReservoir:
                EXPECT_LT(preroll::walk_back_start(p, kTarget, large), kTarget);
                EXPECT_LT(preroll::walk_back_start(p, kTarget, tiny), preroll::walk_back_start(p, kTarget, large));
                EXPECT_GT(margin, 0);
                EXPECT_GT(margin_without_rate, 0);
                break;
        }
    }
}

// MP3's walk from the target's packet goes back over just enough frames
// for the reservoir's bytes of main data, within its cap, and stops at the
// first packet and at one that cannot be read.
TEST(Preroll, Mp3WalksBackOverTheReservoir) {
    const struct Case {
        const char *name;
        int target;
        std::function<int(int)> sizes;
        int unreadable = -1;
    } cases[] = {
        {"128 kbit/s, padded and not", 300, [](int i) { return i % 3 == 0 ? 417 : 418; }},
        {"32 kbit/s", 300, [](int) { return 104; }},
        {"8 kbit/s at 8000 Hz", 300, [](int) { return 72; }},
        {"frames of side information alone", 300, [](int) { return mpeg_audio::kOverheadBytes; }},
        {"a long frame right before the quiet ones", 300, [](int i) { return i == 297 ? 1400 : 50; }},
        {"near the start", 3, [](int) { return 104; }},
        {"the first packet", 0, [](int) { return 104; }},
        {"a packet that cannot be read", 300, [](int i) { return i == 295 ? -1 : 104; }, 295},
    };
    const preroll::Preroll p = preroll::preroll_of(AV_CODEC_ID_MP3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int start = preroll::walk_back_start(p, c.target, c.sizes);
        // The frame before the target's, whose main data the reservoir holds.
        const int before = std::max(0, c.target - p.packets);
        ASSERT_LE(start, before);
        ASSERT_GE(start, std::max(0, c.target - p.max_packets));
        if (c.unreadable >= 0 && start <= c.unreadable) {
            EXPECT_EQ(start, c.unreadable);
            continue;
        }
        const bool capped = c.target - start == p.max_packets;
        if (start > 0 && !capped) {
            EXPECT_GE(main_data_bytes(c.sizes, start, before), mpeg_audio::kReservoirBytes);
        }
        if (start < before) {
            EXPECT_LT(main_data_bytes(c.sizes, start + 1, before), mpeg_audio::kReservoirBytes);
        }
    }
}

// A moved download begins at a time: the demuxer lands on the packet that
// holds it, which must be at or before the packet the seek's walk back from
// the target starts at, wherever in its packet the target lies. The model:
// packets of PACKET_SAMPLES each from sample 0, sizes by SIZES.
TEST(Preroll, TheMovedDownloadHoldsTheSeeksWalk) {
    const struct Case {
        const char *name;
        AVCodecID codec;
        int sample_rate;
        int frame_size;  // what the stream says, 0: nothing
        int64_t bit_rate;
        int packet_samples;
        std::function<int(int)> sizes;
    } cases[] = {
        {"AAC 44.1 kHz", AV_CODEC_ID_AAC, 44100, 1024, 128000, 1024, [](int) { return 370; }},
        {"AAC 8 kHz", AV_CODEC_ID_AAC, 8000, 1024, 16000, 1024, [](int) { return 256; }},
        {"HE-AAC 44.1 kHz", AV_CODEC_ID_AAC, 44100, 2048, 48000, 2048, [](int) { return 278; }},
        {"Vorbis, long blocks", AV_CODEC_ID_VORBIS, 44100, 0, 112000, 1024, [](int) { return 325; }},
        {"Opus, 20 ms", AV_CODEC_ID_OPUS, 48000, 0, 96000, 960, [](int) { return 240; }},
        {"Opus, 60 ms", AV_CODEC_ID_OPUS, 48000, 0, 32000, 2880, [](int) { return 240; }},
        {"MP3 320 kbit/s", AV_CODEC_ID_MP3, 44100, 1152, 320000, 1152, [](int i) { return i % 3 == 0 ? 1044 : 1045; }},
        {"MP3 128 kbit/s", AV_CODEC_ID_MP3, 44100, 1152, 128000, 1152, [](int i) { return i % 3 == 0 ? 417 : 418; }},
        {"MP3 32 kbit/s", AV_CODEC_ID_MP3, 44100, 1152, 32000, 1152, [](int) { return 104; }},
        {"MP3 8 kbit/s at 8000 Hz", AV_CODEC_ID_MP3, 8000, 576, 8000, 576, [](int) { return 72; }},
        {"MP3 VBR, shorter frames than the average", AV_CODEC_ID_MP3, 44100, 1152, 128000, 1152,
         [](int) { return 340; }},
        {"MP3 of no known bitrate, frames of side information alone", AV_CODEC_ID_MP3, 44100, 1152, 0, 1152,
         [](int) { return mpeg_audio::kOverheadBytes; }},
    };
    constexpr int kTarget = 400;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const preroll::Preroll p = preroll::preroll_of(c.codec);
        const int64_t margin = margin_us(c.codec, c.sample_rate, c.frame_size, c.bit_rate);
        const int64_t margin_samples = margin * c.sample_rate / 1000000;
        for (int64_t into_packet : {int64_t{0}, int64_t{c.packet_samples} - 1}) {
            SCOPED_TRACE(into_packet);
            const int64_t target_sample = int64_t{kTarget} * c.packet_samples + into_packet;
            const auto packet_of = [&c](int64_t sample) {
                return static_cast<int>(std::max<int64_t>(0, sample) / c.packet_samples);
            };
            const int seek_start = p.us > 0 ? packet_of(target_sample - p.us * c.sample_rate / 1000000)
                                            : preroll::walk_back_start(p, kTarget, c.sizes);
            ASSERT_LT(seek_start, kTarget) << "no walk back to compare with";
            EXPECT_LE(packet_of(target_sample - margin_samples), seek_start);
        }
    }
}

// MP3's moved download reaches back over more frames at a lower bitrate (a
// frame holds less of the reservoir), never past the walk's cap, and the
// furthest where the bitrate is not known.
TEST(Preroll, Mp3MarginByBitrate) {
    const preroll::Preroll p = preroll::preroll_of(AV_CODEC_ID_MP3);
    struct Rate {
        int sample_rate, frame_samples;
        const mpeg_audio::BitrateRow &kbps;
    } rates[] = {{44100, 1152, mpeg_audio::kMpeg1Layer3}, {22050, 576, mpeg_audio::kMpeg2Layer23}};
    for (const Rate &r : rates) {
        SCOPED_TRACE(r.sample_rate);
        // In whole samples, as the moved download begins.
        const auto margin_samples = [&r](int64_t bit_rate) {
            return margin_us(AV_CODEC_ID_MP3, r.sample_rate, r.frame_samples, bit_rate) * r.sample_rate / 1000000;
        };
        const int64_t unknown = margin_samples(0);
        EXPECT_LE(unknown, int64_t{p.max_packets} * r.frame_samples);
        int64_t previous = unknown;
        for (size_t i = 1; i < r.kbps.size(); i++) {
            SCOPED_TRACE(r.kbps[i]);
            const int64_t samples = margin_samples(int64_t{r.kbps[i]} * 1000);
            EXPECT_LE(samples, previous);
            // At least the frame before the target's and one of the reservoir.
            EXPECT_GE(samples, int64_t{p.packets + 1} * r.frame_samples);
            previous = samples;
        }
        EXPECT_GT(margin_samples(int64_t{r.kbps[1]} * 1000), margin_samples(int64_t{r.kbps.back()} * 1000));
    }
}

}  // namespace

TEST(Gapless, ItunesTagsWordsOrNothing) {
    using tonedeck::formats::gapless::parse_itunsmpb;
    struct Case {
        const char *value;
        bool valid;
        int64_t delay, padding, samples;
    } cases[] = {
        {" 00000000 00000840 000001CA 00000000003F31F6 00000000 00000000", true, 0x840, 0x1CA, 0x3F31F6},
        {"00000000 00000400 00000000 000000000006b2d8", true, 0x400, 0, 0x6B2D8},
        {" 00000000 00000840 000001CA", false, 0, 0, 0},               // no count
        {" 00000000 00000840 000001CA 0000000000000000", false, 0, 0, 0},  // a count of 0
        {" 00000000 0000084G 000001CA 00000000003F31F6", false, 0, 0, 0},  // not hexadecimal
        {" 00000000 00000840 000001CA 10000000000000000", false, 0, 0, 0}, // a word of 17 digits
        {" 00000000 00000840 000001CA 0000010000000000", false, 0, 0, 0},  // more samples than a track has
        {"", false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.value + "\"");
        const auto g = parse_itunsmpb(c.value);
        ASSERT_EQ(g.has_value(), c.valid);
        if (!g) continue;
        EXPECT_EQ(g->delay_samples, c.delay);
        EXPECT_EQ(g->padding_samples, c.padding);
        EXPECT_EQ(g->track_samples, c.samples);
    }
}

namespace {

// A radio body: AUDIO split into runs of METAINT bytes, each followed by the
// block of the title at that point ("" for an empty block).
std::string icy_body(const std::string &audio, size_t metaint, const std::vector<std::string> &titles) {
    std::string out;
    for (size_t at = 0, block = 0; at < audio.size(); at += metaint, block++) {
        out += audio.substr(at, metaint);
        if (at + metaint > audio.size()) break;
        const std::string &t = block < titles.size() ? titles[block] : std::string();
        std::string text = t.empty() ? "" : "StreamTitle='" + t + "';StreamUrl='';";
        const size_t units = (text.size() + 15) / 16;
        text.resize(units * 16, '\0');
        out += static_cast<char>(units);
        out += text;
    }
    return out;
}

}  // namespace

// The blocks come out whatever the reads' sizes, the audio stays whole and
// in order, and each block's title is told once it is complete.
TEST(Icy, BlocksAreTakenOutOfTheAudioWhateverTheReads) {
    std::string audio;
    for (int i = 0; i < 1000; i++) audio += static_cast<char>('a' + i % 26);
    const std::vector<std::string> titles = {"One", "", "Two - Song", "", "", "Three"};
    const std::string body = icy_body(audio, 100, titles);
    for (const int read_bytes : {1, 7, 100, 117, 4096}) {
        SCOPED_TRACE("reads of " + std::to_string(read_bytes));
        tonedeck::formats::icy::IcyStream icy(100);
        std::string got;
        std::vector<std::string> told;
        for (size_t at = 0; at < body.size(); at += static_cast<size_t>(read_bytes)) {
            std::string chunk = body.substr(at, static_cast<size_t>(read_bytes));
            std::optional<std::string> title;
            const int n = icy.filter(reinterpret_cast<uint8_t *>(chunk.data()), static_cast<int>(chunk.size()), &title);
            got.append(chunk.data(), static_cast<size_t>(n));
            if (title) told.push_back(*title);
        }
        EXPECT_EQ(got, audio);
        if (read_bytes <= 117) {
            EXPECT_EQ(told, (std::vector<std::string>{"One", "Two - Song", "Three"}));
        } else {
            // One read spans several blocks: the last title is told.
            EXPECT_FALSE(told.empty());
            EXPECT_EQ(told.back(), "Three");
        }
    }
}

TEST(Icy, TitlesAreUtf8OrLatin1) {
    using tonedeck::formats::icy::stream_title_of;
    struct Case {
        const char *what;
        std::string block;
        std::optional<std::string> title;
    } cases[] = {
        {"plain", std::string("StreamTitle='Band - Song';StreamUrl='x';\0\0\0", 44), "Band - Song"},
        {"UTF-8", "StreamTitle='Bj\xc3\xb6rk - J\xc3\xb3ga';", "Bj\xc3\xb6rk - J\xc3\xb3ga"},
        {"Latin-1", "StreamTitle='Bj\xf6rk - J\xf3ga';", "Bj\xc3\xb6rk - J\xc3\xb3ga"},
        {"a quote inside", "StreamTitle='Don't Stop';", "Don't Stop"},
        {"empty title", "StreamTitle='';", ""},
        {"no title", "StreamUrl='http://x';", std::nullopt},
        {"cut short", "StreamTitle='abc", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(stream_title_of(c.block), c.title);
    }
}
