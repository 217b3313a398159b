#include "player/declared_end.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

#include "common/log.h"
#include "formats/gapless.h"

namespace tonedeck {

namespace {

// An encoder's padding is under two frames; a declared end further before
// the packets' end than this is a file whose header is wrong, not padding,
// and the audio is not cut for it.
constexpr int64_t kMaxPaddingFrames = 4;
constexpr int64_t kMaxPaddingSamples = 8192;

int64_t to_samples(int64_t ts, AVRational time_base, int rate) {
    return av_rescale_q_rnd(ts, time_base, AVRational{1, rate}, static_cast<AVRounding>(AV_ROUND_NEAR_INF));
}

}  // namespace

std::optional<int64_t> declared_end_sample(const AVFormatContext *fmt, const AVStream *st, int rate) {
    if (fmt == nullptr || st == nullptr || rate <= 0 || fmt->iformat == nullptr ||
        std::strcmp(fmt->iformat->name, "mov,mp4,m4a,3gp,3g2,mj2") != 0)
        return std::nullopt;
    // The whole index is there at the open, unless the file comes in
    // fragments, whose packets the demuxer meets as it goes.
    const int entries = avformat_index_get_entries_count(st);
    if (entries < 2 || st->duration == AV_NOPTS_VALUE || st->duration <= 0) return std::nullopt;
    const AVIndexEntry *first = avformat_index_get_entry(const_cast<AVStream *>(st), 0);
    const AVIndexEntry *before_last = avformat_index_get_entry(const_cast<AVStream *>(st), entries - 2);
    const AVIndexEntry *last = avformat_index_get_entry(const_cast<AVStream *>(st), entries - 1);
    if (first == nullptr || before_last == nullptr || last == nullptr) return std::nullopt;
    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    // The edit list's end, or the media duration where there is none.
    int64_t end = to_samples(start + st->duration, st->time_base, rate);
    // Without an edit list the timeline begins with the encoder's delay
    // (FFmpeg moves the start back before 0 when one trims it).
    const AVDictionaryEntry *smpb = av_dict_get(fmt->metadata, "iTunSMPB", nullptr, 0);
    if (smpb != nullptr && first->timestamp >= 0) {
        if (const auto g = formats::gapless::parse_itunsmpb(smpb->value); g) {
            end = std::min(end, to_samples(first->timestamp, st->time_base, rate) + g->delay_samples + g->track_samples);
        }
    }
    const int64_t packets_end =
        to_samples(last->timestamp + (last->timestamp - before_last->timestamp), st->time_base, rate);
    const int frame = st->codecpar->frame_size;
    const int64_t max_padding = frame > 0 ? kMaxPaddingFrames * frame : kMaxPaddingSamples;
    if (end >= packets_end) return std::nullopt;
    if (packets_end - end > max_padding) {
        LOGW("the track declares its end %lld samples before its last packet's: taken for a wrong header, nothing "
             "trimmed",
             static_cast<long long>(packets_end - end));
        return std::nullopt;
    }
    return end;
}

}  // namespace tonedeck
