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

#include "player/frame_samples.h"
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

}  // namespace
