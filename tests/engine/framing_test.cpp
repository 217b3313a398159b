// What the download thread reads from a packet's own bytes: how many samples
// it holds (against what FFmpeg's decoder makes of it), and whether it is a
// tag after the audio rather than a frame.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

#include "formats/frame_samples.h"
#include "player/moved_frames.h"
#include "player/trailing_tags.h"
#include "test_support.h"

namespace {

struct PacketDeleter {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;

// Every packet of the first audio stream of `path`, as FFmpeg's demuxer
// gives them, with the stream's parameters.
struct Demuxed {
    AVCodecParameters *par = avcodec_parameters_alloc();
    std::vector<Packet> packets;
    ~Demuxed() { avcodec_parameters_free(&par); }
};

void demux(const std::string &path, Demuxed &out) {
    AVFormatContext *fmt = nullptr;
    ASSERT_EQ(avformat_open_input(&fmt, path.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    const int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    ASSERT_GE(stream, 0);
    avcodec_parameters_copy(out.par, fmt->streams[stream]->codecpar);
    Packet p(av_packet_alloc());
    while (av_read_frame(fmt, p.get()) >= 0) {
        if (p->stream_index == stream) out.packets.emplace_back(av_packet_clone(p.get()));
        av_packet_unref(p.get());
    }
    avformat_close_input(&fmt);
}

// The samples FFmpeg's decoder gives for each packet, decoding from the start.
std::vector<int64_t> decoded_samples(const Demuxed &d) {
    const AVCodec *codec = avcodec_find_decoder(d.par->codec_id);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, d.par);
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVFrame *frame = av_frame_alloc();
    std::vector<int64_t> out;
    for (const Packet &p : d.packets) {
        int64_t samples = 0;
        avcodec_send_packet(ctx, p.get());
        while (avcodec_receive_frame(ctx, frame) == 0) {
            samples += frame->nb_samples;
            av_frame_unref(frame);
        }
        out.push_back(samples);
    }
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

std::span<const uint8_t> bytes_of(const AVPacket &p) { return {p.data, static_cast<size_t>(p.size)}; }

// The samples the side data of `p` asks the decoder to skip at the start.
int64_t start_skip(const AVPacket &p) {
    size_t bytes = 0;
    const uint8_t *skip = av_packet_get_side_data(&p, AV_PKT_DATA_SKIP_SAMPLES, &bytes);
    return skip != nullptr && bytes >= 4 ? AV_RL32(skip) : 0;
}

bool trims(const AVPacket &p) { return av_packet_get_side_data(&p, AV_PKT_DATA_SKIP_SAMPLES, nullptr) != nullptr; }

// Every packet holds the samples the decoder gives for it, where the decoder
// gives a packet's own samples: not the first (a decoder's start, Vorbis's
// first half block) or the last (the encoder's padding), nor one that side
// data trims (the encoder's delay may reach into the packets after the
// first).
TEST(FrameSamples, EachPacketHoldsWhatTheDecoderGivesForIt) {
    const char *files[] = {
        "seek_mp3.mka",  "mp3_mono.mp3",  "seek_mp2.mp2",   "seek_flac.mka",   "flac24.flac",
        "seek_aac.mka",  "seek_adts.aac", "seek_ac3.ac3",   "seek_eac3.eac3",  "seek_dts.dts",
        "seek_opus.webm", "seek_vorbis.webm", "wav_s16.wav", "wav_u8.wav",
    };
    for (const char *file : files) {
        SCOPED_TRACE(file);
        Demuxed d;
        demux(tdtest::fixture(file), d);
        const std::vector<int64_t> decoded = decoded_samples(d);
        ASSERT_GT(d.packets.size(), 3u);
        tonedeck::FrameSamples counter(d.par, d.par->sample_rate);
        int compared = 0, wrong = 0;
        std::string first_wrong;
        int64_t skip_left = start_skip(*d.packets[0]);
        for (size_t i = 0; i < d.packets.size(); i++) {
            const int64_t counted = counter.count(bytes_of(*d.packets[i]));
            const bool skipped = skip_left > 0;
            skip_left -= counted;
            if (i == 0 || i + 1 == d.packets.size() || skipped || trims(*d.packets[i])) continue;
            compared++;
            if (counted != decoded[i] && wrong++ == 0)
                first_wrong = "packet " + std::to_string(i) + ": " + std::to_string(counted) + " counted, " +
                              std::to_string(decoded[i]) + " decoded";
        }
        EXPECT_EQ(wrong, 0) << first_wrong;
        EXPECT_GE(compared, static_cast<int>(d.packets.size()) - 3);
    }
}

// A packet made of `bytes`, at byte `pos` of its input.
Packet packet_of(std::span<const uint8_t> bytes, int64_t pos) {
    Packet p(av_packet_alloc());
    av_new_packet(p.get(), static_cast<int>(bytes.size()));
    std::memcpy(p->data, bytes.data(), bytes.size());
    p->pos = pos;
    return p;
}

std::vector<uint8_t> text_bytes(const std::string &s, size_t total) {
    std::vector<uint8_t> v(s.begin(), s.end());
    v.resize(std::max(total, v.size()), 0);
    return v;
}

// An ID3v2.4 tag header announcing `size` bytes of frames.
std::vector<uint8_t> id3v2_header(uint32_t size, size_t total) {
    std::vector<uint8_t> v = {'I', 'D', '3', 4, 0, 0, static_cast<uint8_t>((size >> 21) & 0x7F),
                              static_cast<uint8_t>((size >> 14) & 0x7F), static_cast<uint8_t>((size >> 7) & 0x7F),
                              static_cast<uint8_t>(size & 0x7F)};
    v.resize(std::max(total, v.size()), 0);
    return v;
}

// Whether each of `stream` (MP3 frames of the fixture, with other packets
// put between them) is taken for audio.
TEST(TrailingTags, OnlyWhatFollowsAFrameAndBeginsWithATagIsNotAudio) {
    Demuxed d;
    demux(tdtest::fixture("mp3_stereo.mp3"), d);
    ASSERT_GT(d.packets.size(), 6u);
    const auto frame = [&](size_t i) { return std::vector<uint8_t>(bytes_of(*d.packets[i]).begin(), bytes_of(*d.packets[i]).end()); };
    struct Step {
        std::vector<uint8_t> bytes;
        bool audio;
    };
    const struct {
        const char *name;
        AVCodecID codec;
        std::vector<Step> steps;
    } cases[] = {
        {"an APEv2 tag ends the audio, and what follows it is no audio either",
         AV_CODEC_ID_MP3,
         {{frame(1), true}, {frame(2), true}, {text_bytes("APETAGEX", 64), false}, {frame(3), false}}},
        {"an ID3v1 tag", AV_CODEC_ID_MP3, {{frame(1), true}, {text_bytes("TAG", 128), false}}},
        {"a Lyrics3 tag", AV_CODEC_ID_MP3, {{frame(1), true}, {text_bytes("LYRICSBEGININD00002", 40), false}}},
        {"a PNG picture", AV_CODEC_ID_MP3, {{frame(1), true}, {text_bytes("\x89PNG\r\n\x1a\n", 64), false}}},
        {"a JPEG picture", AV_CODEC_ID_MP3, {{frame(1), true}, {text_bytes("\xFF\xD8\xFF\xE0", 64), false}}},
        {"an ID3v2 tag between frames is dropped for its length, the frames after it play",
         AV_CODEC_ID_MP3,
         {{frame(1), true}, {id3v2_header(90, 50), false}, {text_bytes("", 50), false}, {frame(2), true}}},
        {"a tag's signature before any frame is not taken for a tag",
         AV_CODEC_ID_MP3,
         {{text_bytes("APETAGEX", 64), true}, {frame(1), true}}},
        {"nor after a packet that is no frame",
         AV_CODEC_ID_MP3,
         {{frame(1), true}, {text_bytes("junk", 64), true}, {text_bytes("TAG", 128), true}}},
        {"nor in a codec whose frames have no header",
         AV_CODEC_ID_VORBIS,
         {{text_bytes("\x00\x01", 64), true}, {text_bytes("TAG", 128), true}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tonedeck::TrailingTags tags;
        tags.start(c.codec);
        int64_t pos = 1000;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Packet p = packet_of(c.steps[i].bytes, pos);
            pos += static_cast<int64_t>(c.steps[i].bytes.size());
            EXPECT_EQ(tags.is_audio(p.get()), c.steps[i].audio) << "packet " << i;
        }
    }
}

// The STREAMINFO of a FLAC track's parameters.
tonedeck::formats::flac::Stream flac_stream(const Demuxed &d) {
    tonedeck::formats::flac::Stream s;
    EXPECT_TRUE(tonedeck::formats::flac::stream_info(std::span<const uint8_t>(d.par->extradata, static_cast<size_t>(d.par->extradata_size)), &s));
    return s;
}

// Every frame the demuxer gives begins with a header that tells its first
// sample and its length as the demuxer's timestamps do; one byte in, none
// begins.
TEST(MovedFrames, FlacHeadersTellWhatTheDemuxerSays) {
    for (const char *file : {"seek_flac.flac", "flac24.flac", "flac_small_frames.flac", "seek_flac_cover.flac"}) {
        SCOPED_TRACE(file);
        Demuxed d;
        demux(tdtest::fixture(file), d);
        const tonedeck::formats::flac::Stream s = flac_stream(d);
        ASSERT_GT(d.packets.size(), 2u);
        for (size_t i = 0; i < d.packets.size(); i++) {
            const AVPacket &p = *d.packets[i];
            tonedeck::formats::flac::FrameHeader h;
            ASSERT_TRUE(tonedeck::formats::flac::header_at(bytes_of(p), s, &h)) << "packet " << i;
            EXPECT_EQ(h.first_sample, p.pts) << "packet " << i;
            EXPECT_EQ(h.blocksize, p.duration) << "packet " << i;
            EXPECT_FALSE(tonedeck::formats::flac::header_at(bytes_of(p).subspan(1), s, &h)) << "packet " << i;
        }
    }
}

// The constant frames of the MP3 the reader test runs on; set by it.
uint8_t g_mp3_header[2];
double g_mp3_frame_bytes = 0;

int test_mp3_frame_bytes(std::span<const uint8_t> at) {
    if (at.size() < 4 || at[0] != 0xFF || at[1] != g_mp3_header[0] || (at[2] & ~0x02) != g_mp3_header[1]) return 0;
    return static_cast<int>(g_mp3_frame_bytes) + ((at[2] >> 1) & 1);
}

// Read from a frame a third into the track to its end, the reader gives the
// demuxer's packets: the same bytes at the same positions, FLAC's with the
// same timestamps, and stops where the demuxer's audio stops.
TEST(MovedFrames, ReadsTheDemuxersPacketsFromAFrameOn) {
    for (const char *file : {"seek_flac.flac", "flac_small_frames.flac", "seek_mp3_cover.mp3", "mp3_stereo.mp3"}) {
        SCOPED_TRACE(file);
        const std::string path = tdtest::fixture(file);
        Demuxed d;
        demux(path, d);
        ASSERT_GT(d.packets.size(), 6u);
        const size_t from = d.packets.size() / 3;
        const AVPacket &start = *d.packets[from];
        tonedeck::MovedFrames reader;
        const bool flac = d.par->codec_id == AV_CODEC_ID_FLAC;
        if (flac) {
            reader.start_flac(flac_stream(d), AVRational{1, d.par->sample_rate}, start.pos, {});
        } else {
            g_mp3_header[0] = start.data[1];
            g_mp3_header[1] = static_cast<uint8_t>(start.data[2] & ~0x02);
            g_mp3_frame_bytes = static_cast<double>(d.par->bit_rate) * 1152 / (8.0 * d.par->sample_rate);
            reader.start_mp3(test_mp3_frame_bytes, 1152, start.pos, {});
        }
        AVIOContext *io = nullptr;
        ASSERT_GE(avio_open2(&io, path.c_str(), AVIO_FLAG_READ, nullptr, nullptr), 0);
        ASSERT_EQ(avio_seek(io, start.pos, SEEK_SET), start.pos);
        Packet got(av_packet_alloc());
        size_t i = from;
        int ret = 0;
        while ((ret = reader.read(io, got.get())) == 0) {
            ASSERT_LT(i, d.packets.size()) << "more frames than the demuxer gives";
            const AVPacket &want = *d.packets[i];
            ASSERT_EQ(got->size, want.size) << "packet " << i;
            EXPECT_EQ(std::memcmp(got->data, want.data, static_cast<size_t>(want.size)), 0) << "packet " << i;
            EXPECT_EQ(got->pos, want.pos) << "packet " << i;
            if (flac) {
                EXPECT_EQ(got->pts, want.pts) << "packet " << i;
            }
            av_packet_unref(got.get());
            i++;
        }
        avio_closep(&io);
        EXPECT_EQ(i, d.packets.size());
        // An MP3's tag after the audio is no frame: the demuxer takes over there.
        EXPECT_TRUE(ret == AVERROR_EOF || (!flac && ret == AVERROR_INVALIDDATA)) << "the read ended with " << ret;
        const AVPacket &last = *d.packets.back();
        EXPECT_EQ(reader.position(), last.pos + last.size);
    }
}

}  // namespace
