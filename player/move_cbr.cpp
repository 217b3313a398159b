#include "player/move_cbr.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

#include "formats/mpeg_audio.h"
#include "formats/tags.h"
#include "player/moved_frames.h"
#include "player/player_internal.h"

namespace tonedeck {


namespace {

namespace mpeg_audio = formats::mpeg_audio;

constexpr int kCbrMaxProbe = 256;

bool mp3_header(const AVPacket &p, uint8_t out[2]) {
    if (p.size < static_cast<int>(mpeg_audio::kHeaderBytes) || !mpeg_audio::is_sync(p.data[0], p.data[1])) return false;
    out[0] = p.data[1];
    out[1] = mpeg_audio::without_padding(p.data[2]);
    return true;
}

int64_t to_samples(const AVStream *st, int64_t ts) {
    return av_rescale(ts, static_cast<int64_t>(st->time_base.num) * st->codecpar->sample_rate, st->time_base.den);
}

// The samples of P past the music, by its own timestamp, for the decoder to drop.
void mark_gapless_end(const AVStream *st, AVPacket *p) {
    if (track().cbr.first_dropped_sample < 0 || p->duration <= 0) return;
    const int64_t from = to_samples(st, p->pts), samples = to_samples(st, p->duration);
    const int64_t drop = from + samples >= track().cbr.first_dropped_sample && from < track().cbr.last_sample
                             ? std::min(from + samples - track().cbr.first_dropped_sample, samples)
                             : 0;
    size_t size = 0;
    uint8_t *skip = av_packet_get_side_data(p, AV_PKT_DATA_SKIP_SAMPLES, &size);
    if (skip == nullptr && drop == 0) return;
    if (skip == nullptr || size < 10) {
        skip = av_packet_new_side_data(p, AV_PKT_DATA_SKIP_SAMPLES, 10);
        if (skip == nullptr) return;
        std::memset(skip, 0, 10);
    }
    AV_WL32(skip + 4, static_cast<uint32_t>(drop));
}

// Whether the MP3 frame header at `at` is one of the track's constant
// frames (its bytes 1 and 2 with the padding bit cleared); the frame's size
// then, else 0.
int cbr_frame_at(std::span<const uint8_t> at) {
    if (at.size() < mpeg_audio::kHeaderBytes || !mpeg_audio::is_sync(at[0], at[1]) || at[1] != track().cbr.header[0] ||
        mpeg_audio::without_padding(at[2]) != track().cbr.header[1])
        return 0;
    return mpeg_audio::frame_length_bytes(at[1], at[2]);
}

}  // namespace

ConstantBitrate judge_constant_bitrate(const AVStream *stream) {
    ConstantBitrate c;
    if (stream->codecpar->codec_id != AV_CODEC_ID_MP3 || stream->codecpar->bit_rate <= 0 ||
        stream->codecpar->sample_rate <= 0)
        return c;
    AVPacket *view = av_packet_alloc();
    if (view == nullptr) return c;
    const int n = std::min(store().queue()->nb_packet, kCbrMaxProbe);
    bool constant = n >= kCbrProbePackets;
    for (int i = 0; constant && i < n; i++) {
        uint8_t h[2];
        constant = get_queue_packet(store().queue(), view, i) == 1 && mp3_header(*view, h) && track().first_range.first_byte() >= 0 &&
                   view->pts != AV_NOPTS_VALUE && view->duration > 0;
        if (!constant) break;
        // packetqueue's timestamps and durations count samples.
        if (i == 0) {
            c.first_pos = track().first_range.first_byte();
            c.first_sample = view->pts;
            c.frame_samples = view->duration;
            std::memcpy(c.header, h, 2);
        } else {
            constant = std::memcmp(c.header, h, 2) == 0 && view->duration == c.frame_samples;
        }
        queue_packet_forget(view);
    }
    queue_packet_forget(view);
    av_packet_free(&view);
    if (!constant) return c;
    c.frame_bytes = static_cast<double>(stream->codecpar->bit_rate) * static_cast<double>(c.frame_samples) /
                    (8.0 * stream->codecpar->sample_rate);
    c.known = c.frame_bytes > 0;
    return c;
}

InfoTag read_info_tag(AVIOContext *pb, int64_t first_audio_pos) {
    InfoTag info;
    uint8_t id3[formats::tags::kId3v2HeaderBytes];
    if (avio_seek(pb, 0, SEEK_SET) != 0 || avio_read(pb, id3, sizeof id3) != static_cast<int>(sizeof id3)) return info;
    const int64_t tag_pos = formats::tags::id3v2_tag_bytes(id3);
    const int64_t frame_bytes = first_audio_pos - tag_pos;
    uint8_t f[mpeg_audio::kMaxFrameBytes];
    if (frame_bytes < 64 || frame_bytes > mpeg_audio::kMaxFrameBytes || avio_seek(pb, tag_pos, SEEK_SET) != tag_pos ||
        avio_read(pb, f, static_cast<int>(frame_bytes)) != frame_bytes)
        return info;
    const std::optional<mpeg_audio::XingTag> tag =
        mpeg_audio::parse_xing(std::span<const uint8_t>(f, static_cast<size_t>(frame_bytes)));
    if (!tag || tag->frames < 0) return info;
    info.frames = tag->frames;
    if (tag->lame) info.end_padding = tag->padding;
    if (tag->bytes > 0) info.audio_end_pos = tag_pos + tag->bytes;
    return info;
}

// The end of a gapless MP3 from its encoder's tag, as the demuxer reads it
// at its open: the demuxer marks the samples past the end for the decoder to
// drop by its own timestamps, which after its seek are those of its
// arithmetic, so the marks are made here again.
void read_gapless_end(AVIOContext *pb) {
    const InfoTag tag = read_info_tag(pb, track().cbr.first_pos);
    if (tag.frames < 0 || tag.end_padding < 0) return;
    track().cbr.last_sample = tag.frames * track().cbr.frame_samples;
    track().cbr.first_dropped_sample = track().cbr.last_sample - tag.end_padding + mpeg_audio::kDecoderDelaySamples;
}

void place_constant_frame(const AVStream *st, AVPacket *p) {
    uint8_t h[2];
    if (!track().cbr.known || p->pos < track().cbr.first_pos || !mp3_header(*p, h) || std::memcmp(h, track().cbr.header, 2) != 0)
        return;
    const auto frame = static_cast<int64_t>((static_cast<double>(p->pos - track().cbr.first_pos) / track().cbr.frame_bytes) + 0.5);
    // In the demuxer's time base, which the stamping then counts in samples
    // again (MP3's time base is a whole multiple of every MP3 sample rate).
    p->pts = av_rescale_q(track().cbr.first_sample + frame * track().cbr.frame_samples, AVRational{1, st->codecpar->sample_rate},
                          st->time_base);
    p->dts = p->pts;
    mark_gapless_end(st, p);
}

// A constant-bitrate MP3's frame N lies within a byte of first_pos + N x
// frame_bytes: the frame that holds START_SAMPLE is found by one request and
// a read of about one frame, where the demuxer's own seek reads 4 KB before
// the target and looks for three frames in a row. The frame is taken only
// where the next one follows it; the reader goes on from there. 0, or a
// negative AVERROR.
int cbr_seek(AVFormatContext *side, int64_t start_sample, MovedFrames *frames) {
    const int64_t frame = std::max<int64_t>(0, (start_sample - track().cbr.first_sample) / track().cbr.frame_samples);
    const int64_t guess = track().cbr.first_pos + static_cast<int64_t>(static_cast<double>(frame) * track().cbr.frame_bytes);
    constexpr int64_t kSlackBytes = 2;
    const int64_t from = std::max<int64_t>(track().cbr.first_pos, guess - kSlackBytes);
    std::vector<uint8_t> bytes(static_cast<size_t>(2 * kSlackBytes + static_cast<int64_t>(track().cbr.frame_bytes) + 8));
    if (avio_seek(side->pb, from, SEEK_SET) != from) return AVERROR(EIO);
    const int got = avio_read(side->pb, bytes.data(), static_cast<int>(bytes.size()));
    if (got <= 0) return got < 0 ? got : AVERROR_EOF;
    const std::span<const uint8_t> read(bytes.data(), static_cast<size_t>(got));
    for (size_t i = 0; i <= static_cast<size_t>(2 * kSlackBytes) && i < read.size(); i++) {
        const int size = cbr_frame_at(read.subspan(i));
        if (size <= 0) continue;
        // The last frame has none after it.
        const size_t next = i + static_cast<size_t>(size);
        if (next < read.size() && cbr_frame_at(read.subspan(next)) == 0) continue;
        // The first demuxer's stream: the second one has not read its rate yet.
        const AVStream *st = track().format()->streams[track().stream_index];
        const int64_t frame_duration = av_rescale_q(track().cbr.frame_samples, AVRational{1, st->codecpar->sample_rate}, st->time_base);
        frames->start_mp3(cbr_frame_at, frame_duration, from + static_cast<int64_t>(i),
                                 std::vector<uint8_t>(read.begin() + static_cast<std::ptrdiff_t>(i), read.end()));
        return 0;
    }
    return AVERROR_INVALIDDATA;
}

}  // namespace tonedeck
