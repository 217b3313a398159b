#include "player/move_flac.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "formats/flac.h"
#include "player/moved_frames.h"
#include "player/player_internal.h"
#include "soundmill/soundmill.h"

namespace tonedeck {

namespace {

// The FLAC guesses: how many, how many frames before the target the frame
// found may lie, and how far a guess reads for a frame header at most.
constexpr int kFlacAttempts = 8;
constexpr int64_t kFlacNearFrames = 3;
constexpr int64_t kFlacSearchBytes = 1 << 20;
// A guess from points this close to the target (in frames) is a few frames
// off at most: the frames on either side of it are fetched at once, in
// pieces over connections of their own, so that being off costs no further
// round trip. How many frames on either side, in how many pieces.
constexpr int64_t kFlacCloseFrames = 128;
constexpr int64_t kFlacPieceFrames = 3;
constexpr int kFlacPieces = 8;

struct FlacPoint {
    int64_t pos, sample;
};

// The first frame header of FS at or after POS, reading at most LIMIT
// bytes: its place, its header, and in BYTES what was read from it on. 0,
// AVERROR_INVALIDDATA where none turned up, or another negative AVERROR.
int next_flac_frame(AVFormatContext *side, const formats::flac::Stream &fs, int64_t pos, int64_t limit, FlacPoint *at_frame,
                    formats::flac::FrameHeader *found, std::vector<uint8_t> *bytes) {
    // Where a guess lies beyond the bytes that have come, a new request
    // there (a round trip) rather than reading on to it at the server's
    // pace: a guess a few tens of KB on cost a quarter of a second at twice
    // real time.
    if (sm_seek_anew(side, pos) != pos) return AVERROR(EIO);
    bytes->clear();
    size_t at = 0;
    bool seen = false;
    while (!seen && static_cast<int64_t>(bytes->size()) < limit) {
        uint8_t buf[16384];
        const int n = avio_read_partial(side->pb, buf, sizeof buf);
        if (n < 0) return n;
        if (n == 0 && avio_feof(side->pb)) return AVERROR_EOF;
        bytes->insert(bytes->end(), buf, buf + n);
        for (; at + 1 < bytes->size(); at++) {
            const std::span<const uint8_t> rest(bytes->data() + at, bytes->size() - at);
            if (formats::flac::header_at(rest, fs, found)) {
                seen = true;
                break;
            }
            // A header cut by the end of what has come is looked at again
            // with more.
            if (rest.size() < formats::flac::kMaxHeaderBytes && rest[0] == formats::flac::kSyncByte) break;
        }
    }
    if (!seen) return AVERROR_INVALIDDATA;
    bytes->erase(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(at));
    *at_frame = FlacPoint{pos + static_cast<int64_t>(at), found->first_sample};
    return 0;
}

// Where the frames bracketing the target are still far apart (no seek
// table near it), the first guess from their bytes per sample lands tens
// of frames off, since the music's density changes along the track, and
// each correction would cost a round trip. Instead, frame headers are
// looked for at once at several distances on either side of the guess (in
// frames of the average size), each over a connection of its own with a
// bounded request of a frame's bytes at most: one round trip brackets the
// target by the nearest of them.
constexpr int64_t kFlacProbeFrames[] = {0, 4, -4, 12, -12, 36, -36, 108, -108, 324, -324};

// Narrows [LO, HI] around TARGET by the frames found near GUESS_POS.
// Online only where its pieces can be fetched; a local file reads them in no
// time. The demuxer's side.
int flac_probe(AVFormatContext *side, const formats::flac::Stream &fs, int64_t target, int64_t guess_pos, double bytes_per_sample,
               FlacPoint *lo, FlacPoint *hi) {
    const double frame_bytes = bytes_per_sample * fs.max_blocksize;
    // A header begins within a frame's bytes of any byte of the audio.
    const int64_t probe_bytes = (fs.max_frame_bytes > 0 ? fs.max_frame_bytes : static_cast<int64_t>(2 * frame_bytes)) + 16;
    std::vector<int64_t> places;
    for (const int64_t frames : kFlacProbeFrames) {
        const int64_t pos = guess_pos + static_cast<int64_t>(static_cast<double>(frames) * frame_bytes);
        if (pos > lo->pos && pos < hi->pos) places.push_back(pos);
    }
    if (relaxed_load(track().over_network) != 0) {
        int requests = 0;
        for (const int64_t pos : places) requests += sm_fetch_pieces(side, pos, std::min(pos + probe_bytes, hi->pos), 1);
        // Without pieces each probe would be a round trip of its own.
        if (requests == 0) return 0;
    }
    std::vector<uint8_t> bytes;
    for (const int64_t pos : places) {
        if (pos <= lo->pos || pos >= hi->pos) continue;
        FlacPoint frame{};
        formats::flac::FrameHeader found;
        const int ret = next_flac_frame(side, fs, pos, probe_bytes, &frame, &found, &bytes);
        if (ret == AVERROR_INVALIDDATA || ret == AVERROR_EOF) continue;
        if (ret < 0) return ret;
        LOGD("FLAC probe at byte %lld: a frame at sample %lld for %lld", static_cast<long long>(pos),
             static_cast<long long>(frame.sample), static_cast<long long>(target));
        if (frame.sample > target && frame.pos < hi->pos) *hi = frame;
        if (frame.sample <= target && frame.pos > lo->pos) *lo = frame;
    }
    return 0;
}

}  // namespace

int flac_place(AVFormatContext *side, AVStream *side_st, const AVStream *main_stream, int64_t ts, MovedFrames *frames) {
    const AVCodecParameters *par = main_stream->codecpar;
    formats::flac::Stream fs;
    if (par->extradata == nullptr ||
        !formats::flac::stream_info(std::span<const uint8_t>(par->extradata, static_cast<size_t>(par->extradata_size)), &fs))
        return AVERROR(ENOSYS);
    int64_t first_pos = -1;
    {
        auto held = store().hold();
        first_pos = track().first_range.first_byte();
    }
    const int64_t size = avio_size(side->pb);
    const AVRational samples{1, fs.rate};
    const int64_t total = fs.total_samples > 0 ? fs.total_samples : av_rescale_q(main_stream->duration, main_stream->time_base, samples);
    if (first_pos < 0 || size <= first_pos || total <= 0) return AVERROR(ENOSYS);
    const int64_t target = av_rescale_q_rnd(ts, main_stream->time_base, samples, AV_ROUND_DOWN);
    FlacPoint lo{first_pos, 0}, hi{size, total};
    // A seek table's points, which the demuxer reads into its index when
    // told to seek fast (at the open), are frames' first bytes and samples:
    // the nearest on either side of the target bracket the first guess to
    // a few seconds instead of the whole track.
    for (int i = 0, n = avformat_index_get_entries_count(side_st); i < n; i++) {
        const AVIndexEntry *e = avformat_index_get_entry(side_st, i);
        if (e == nullptr || e->timestamp < 0 || e->pos < first_pos || e->pos >= size) continue;
        const FlacPoint p{e->pos, av_rescale_q(e->timestamp, side_st->time_base, samples)};
        if (p.sample <= target && p.pos >= lo.pos && p.sample >= lo.sample) lo = p;
        if (p.sample > target && p.pos <= hi.pos && p.sample <= hi.sample) hi = p;
    }
    // Both sides of the bracket are frames found (or a seek table's) once
    // the track's own ends are no longer among them.
    const auto bracketed = [&] { return lo.pos != first_pos && hi.pos != size; };
    // The last frame found; with the one found before it, the bytes per
    // sample near the target, which the music's own changes of density keep
    // far from the track's average.
    std::optional<FlacPoint> last, before_last;
    const int64_t near = kFlacNearFrames * static_cast<int64_t>(fs.max_blocksize);
    const int64_t close_samples = kFlacCloseFrames * static_cast<int64_t>(fs.max_blocksize);
    const int64_t limit = std::max<int64_t>(kFlacSearchBytes, 2 * fs.max_frame_bytes);
    // A frame before the target: where the guess is right, the first header
    // after it is the target frame's own, and no frame before it is read.
    const int64_t want = std::max<int64_t>(0, target - fs.max_blocksize);
    // Far apart, the bracket is first narrowed around the guess from its
    // average in one round of probes.
    if (hi.sample - lo.sample > close_samples && hi.pos > lo.pos) {
        const double bytes_per_sample = static_cast<double>(hi.pos - lo.pos) / static_cast<double>(hi.sample - lo.sample);
        const int64_t guess = std::clamp<int64_t>(
            lo.pos + static_cast<int64_t>(static_cast<double>(want - lo.sample) * bytes_per_sample), lo.pos, hi.pos - 1);
        if (const int ret = flac_probe(side, fs, target, guess, bytes_per_sample, &lo, &hi); ret < 0) return ret;
    }
    std::vector<uint8_t> bytes;
    for (int attempt = 0; attempt < kFlacAttempts && hi.sample > lo.sample && hi.pos > lo.pos; attempt++) {
        double bytes_per_sample = static_cast<double>(hi.pos - lo.pos) / static_cast<double>(hi.sample - lo.sample);
        FlacPoint from = lo;
        // On one side of the target only, the last two frames found tell
        // the density there better than the bracket reaching to a track end.
        if (!bracketed() && last && before_last && last->sample != before_last->sample && last->pos != before_last->pos) {
            bytes_per_sample = static_cast<double>(last->pos - before_last->pos) /
                               static_cast<double>(last->sample - before_last->sample);
            from = *last;
        }
        // Within what the frames found so far bracket.
        const int64_t last_pos = std::min(hi.pos, size) - 1;
        const auto place_of = [&](int64_t sample) {
            return std::clamp<int64_t>(
                from.pos + static_cast<int64_t>(static_cast<double>(sample - from.sample) * bytes_per_sample), lo.pos,
                last_pos);
        };
        int64_t pos = place_of(want);
        int64_t near_samples = near;
        if (hi.sample - lo.sample <= close_samples || (last && std::abs(last->sample - target) <= close_samples / 8)) {
            const int64_t side_samples = kFlacPieceFrames * static_cast<int64_t>(fs.max_blocksize);
            const int64_t begin = place_of(target - side_samples);
            const int64_t end = std::min(size, place_of(target + side_samples + fs.max_blocksize) + 1);
            if (sm_fetch_pieces(side, begin, end, kFlacPieces) > 0) {
                pos = begin;
                near_samples = 2 * side_samples + fs.max_blocksize;
            }
        }
        FlacPoint frame{};
        formats::flac::FrameHeader found;
        if (const int ret = next_flac_frame(side, fs, pos, limit, &frame, &found, &bytes); ret < 0) return ret;
        LOGD("FLAC guess %d at byte %lld: a frame at sample %lld for %lld", attempt, static_cast<long long>(pos),
             static_cast<long long>(frame.sample), static_cast<long long>(target));
        if (frame.sample <= target && target - frame.sample <= near_samples) {
            frames->start_flac(fs, main_stream->time_base, frame.pos, std::move(bytes));
            return 0;
        }
        if (frame.sample > target)
            hi = frame;
        else
            lo = frame;
        before_last = last;
        last = frame;
    }
    return AVERROR(ERANGE);
}


}  // namespace tonedeck
