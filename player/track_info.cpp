// What a player shows of the open track beside its audio: its tags, its
// cover picture, and the stretches of it that are downloaded.
//
// The tags are taken at the open from what the demuxer read (the
// container's, then the selected stream's where the container has no such
// key: Vorbis comments sit on the stream), keys in lower case as FFmpeg
// names them, values in UTF-8 (FFmpeg turns ID3v2's encodings into UTF-8;
// what still is not, an ID3v1 tag's Latin-1, is read as Latin-1). The
// cover is read from the format context when asked, under g_ffmpeg_mutex,
// which open and close hold while they build and free it.
//
// Locks: g_info_mutex guards the tags, and is held for no call out.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/dict.h>
}

#include "formats/icy.h"
#include "player/player_internal.h"
#include "queue/queue_payloads.h"

namespace tonedeck {

namespace {

std::mutex g_info_mutex;
std::vector<std::pair<std::string, std::string>> g_tags;  // g_info_mutex

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

void add_tags(const AVDictionary *dict, std::vector<std::pair<std::string, std::string>> *out) {
    const AVDictionaryEntry *e = nullptr;
    while ((e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        std::string key = lower(e->key);
        if (std::any_of(out->begin(), out->end(), [&key](const auto &kv) { return kv.first == key; })) continue;
        out->emplace_back(std::move(key), formats::icy::utf8_or_latin1(e->value));
    }
}

// The time of sample PTS of the queue's timeline since the track's start.
int64_t us_of(int64_t pts, int64_t origin, int rate) { return av_rescale(pts - origin, AV_TIME_BASE, rate); }

// The first held and the last packet of Q as a stretch of time, SHIFT
// samples later; false when Q tells none. The store's lock held.
bool span_of(PacketQueue *q, int64_t origin, int rate, int64_t shift, std::pair<int64_t, int64_t> *span) {
    if (q == nullptr || q->nb_packet <= 0) return false;
    AVPacket first{}, last{};
    if (get_queue_packet_fields(q, &first, queue_first_held(q)) != 1 ||
        get_queue_packet_fields(q, &last, q->nb_packet - 1) != 1 || first.pts == AV_NOPTS_VALUE ||
        last.pts == AV_NOPTS_VALUE)
        return false;
    *span = {std::max<int64_t>(0, us_of(first.pts + shift, origin, rate)),
             us_of(last.pts + std::max<int64_t>(last.duration, 0) + shift, origin, rate)};
    return span->second > span->first;
}

}  // namespace

void note_tags(const AVFormatContext *s, const AVStream *stream) {
    std::vector<std::pair<std::string, std::string>> tags;
    if (s != nullptr) add_tags(s->metadata, &tags);
    if (stream != nullptr) add_tags(stream->metadata, &tags);
    std::lock_guard<std::mutex> lock(g_info_mutex);
    g_tags = std::move(tags);
}

void forget_tags() {
    std::lock_guard<std::mutex> lock(g_info_mutex);
    g_tags.clear();
}

std::vector<std::pair<std::string, std::string>> track_tags() {
    std::lock_guard<std::mutex> lock(g_info_mutex);
    return g_tags;
}

std::vector<uint8_t> track_cover() {
    std::vector<uint8_t> out;
    pthread_mutex_lock(&g_ffmpeg_mutex);
    const AVFormatContext *s = player().current_raw() != nullptr ? *player().slot().cells.format : nullptr;
    if (s != nullptr && relaxed_load(*player().slot().cells.open_state) != OPEN_STATE_CLOSED) {
        // The front cover where the tags say which picture is which, else
        // the first picture.
        const AVStream *chosen = nullptr;
        for (unsigned i = 0; i < s->nb_streams; i++) {
            const AVStream *st = s->streams[i];
            if ((st->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0 || st->attached_pic.size <= 0) continue;
            const AVDictionaryEntry *comment = av_dict_get(st->metadata, "comment", nullptr, 0);
            const bool front = comment != nullptr && av_strcasecmp(comment->value, "Cover (front)") == 0;
            if (chosen == nullptr || front) chosen = st;
            if (front) break;
        }
        if (chosen != nullptr) out.assign(chosen->attached_pic.data, chosen->attached_pic.data + chosen->attached_pic.size);
    }
    pthread_mutex_unlock(&g_ffmpeg_mutex);
    return out;
}

std::vector<std::pair<int64_t, int64_t>> buffered_ranges() {
    std::vector<std::pair<int64_t, int64_t>> out;
    auto held = player().slot().store.hold();
    const TrackScope scope(player().current());
    const int rate = relaxed_load(track().info.sample_rate);
    const int64_t origin = relaxed_load(track().info.origin_sample);
    if (rate <= 0 || origin == AV_NOPTS_VALUE || open_state() == OPEN_STATE_CLOSED) return out;
    std::pair<int64_t, int64_t> span;
    if (span_of(store().queue(), origin, rate, 0, &span)) out.push_back(span);
    if (track().moved_range.packets() > 0 &&
        span_of(track().moved_range.queue(), origin, rate, track().move.shift_samples, &span))
        out.push_back(span);
    std::sort(out.begin(), out.end());
    // Stretches that meet are one.
    std::vector<std::pair<int64_t, int64_t>> merged;
    for (const auto &r : out) {
        if (!merged.empty() && r.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    return merged;
}

}  // namespace tonedeck
