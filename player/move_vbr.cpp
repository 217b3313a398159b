#include "player/move_vbr.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include "formats/mpeg_audio.h"
#include "player/moved_time.h"
#include "player/current_track.h"

namespace tonedeck {

namespace mpeg_audio = formats::mpeg_audio;

namespace {

// Between the points around KEY (a byte for BY_POS, else a time): the other
// coordinate in their proportion; -1 where no two points bracket it.
int64_t between(const std::vector<VbrPlacement::Point> &points, int64_t key, bool by_pos) {
    for (size_t i = 0; i + 1 < points.size(); i++) {
        const VbrPlacement::Point &a = points[i], &b = points[i + 1];
        const int64_t lo = by_pos ? a.pos : a.ts, hi = by_pos ? b.pos : b.ts;
        if (key < lo || key >= hi || b.pos <= a.pos || b.ts <= a.ts) continue;
        const int64_t from = by_pos ? a.ts : a.pos, to = by_pos ? b.ts : b.pos;
        return from + av_rescale(key - lo, to - from, hi - lo);
    }
    return -1;
}

}  // namespace

int vbr_seek(AVFormatContext *side, AVStream *st, const AVCodecParameters *par, int64_t ts) {
    track().vbr = VbrPlacement{};
    read_declared_frames(side->pb);
    const int n = avformat_index_get_entries_count(st);
    for (int i = 0; i < n; i++) {
        const AVIndexEntry *e = avformat_index_get_entry(st, i);
        if (e != nullptr && e->pos >= 0 && e->timestamp != AV_NOPTS_VALUE) track().vbr.points.push_back({e->pos, e->timestamp});
    }
    int64_t pos = between(track().vbr.points, ts, false);
    if (pos < 0) return AVERROR(ENOSYS);
    // The first whole frame lies up to a frame after the byte, and the
    // pre-roll before TS (formats/preroll.h) counts frames of the average
    // size: two more of them, and the bit reservoir's reach, keep it whole.
    const int64_t frame_samples = par->frame_size > 0 ? par->frame_size : mpeg_audio::kCommonFrameSamples;
    if (par->bit_rate > 0 && par->sample_rate > 0)
        pos = std::max(track().vbr.points.front().pos,
                       pos - 2 * par->bit_rate * frame_samples / (8 * par->sample_rate) - mpeg_audio::kReservoirBytes);
    const int ret = av_seek_frame(side, -1, pos, AVSEEK_FLAG_BYTE);
    if (ret < 0) return ret;
    track().vbr.first = true;
    return 0;
}

void place_vbr_frame(AVPacket *p) {
    VbrPlacement &pl = track().vbr;
    if (pl.after) {
        // After a byte seek the demuxer's timestamps are none at first, then
        // counted from an origin of its own: the frames' own samples count
        // on from the first packet's instead.
        p->pts = AV_NOPTS_VALUE;
        p->dts = AV_NOPTS_VALUE;
        return;
    }
    if (!pl.first) return;
    // The parser's first packet after the seek holds the bytes up to the
    // first frame header: it is left without a time (and so is not queued,
    // moved_time.h), and the next is placed.
    const std::optional<mpeg_audio::FrameHeader> h =
        mpeg_audio::parse_header(std::span<const uint8_t>(p->data, static_cast<size_t>(std::max(0, p->size))));
    if (!h || h->frame_bytes != p->size) {
        p->pts = AV_NOPTS_VALUE;
        p->dts = AV_NOPTS_VALUE;
        return;
    }
    pl.first = false;
    const int64_t ts = p->pos >= 0 ? between(pl.points, p->pos, true) : -1;
    if (ts < 0) return;
    pl.after = true;
    p->pts = ts;
    p->dts = ts;
}

}  // namespace tonedeck
