// An input with no end (a radio stream, a live playlist) in bounded memory
// and disk: the download thread keeps a window of it behind the read
// cursor (TONEDECK_BACK_BUFFER_S), reads ahead of the cursor no further
// than TONEDECK_AHEAD_S (then the socket's back-pressure holds the
// server), and the cache percentage says how much of that ahead bound is
// held. What leaves the window leaves the index and the store file
// (queue_drop_before).
#include <algorithm>
#include <climits>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <cstring>

#include "common/settings.h"
#include "common/url_text.h"
#include "player/player_internal.h"
#include "queue/queue_payloads.h"

namespace tonedeck {

namespace {

// The samples from the cursor's packet to the end of the last queued one
// of Q; -1 when the queue tells none. The store's lock held.
int64_t ahead_samples(PacketQueue *q) {
    const int count = q->nb_packet;
    if (count <= 0) return -1;
    const int cursor = std::min(std::max(q->current_no_packet, queue_first_held(q)), count - 1);
    AVPacket view{};
    if (get_queue_packet_fields(q, &view, cursor) != 1 || view.pts == AV_NOPTS_VALUE) return -1;
    const int64_t at = view.pts;
    if (get_queue_packet_fields(q, &view, count - 1) != 1 || view.pts == AV_NOPTS_VALUE) return -1;
    return std::max<int64_t>(0, view.pts + std::max<int64_t>(view.duration, 0) - at);
}

int64_t seconds_in_samples(std::chrono::seconds s) {
    return static_cast<int64_t>(s.count()) * relaxed_load(track().info.sample_rate);
}

}  // namespace

// Whether the open input has no end, and its window's bounds. g_ffmpeg_mutex
// held.
void note_endless(const char *path) {
    const bool endless = relaxed_load(track().over_network) != 0 && input_has_no_end(track().format());
    relaxed_store(track().endless, endless ? 1 : 0);
    relaxed_store(track().info.endless, endless ? 1 : 0);
    if (!endless) return;
    LOGI("%s has no end: %lld s are kept behind playback, %lld s read ahead", url_for_log(path).c_str(),
         static_cast<long long>(settings::back_buffer().count()), static_cast<long long>(settings::read_ahead().count()));
}

bool input_has_no_end(const AVFormatContext *s) {
    if (s == nullptr || s->pb == nullptr) return false;
    if (s->iformat != nullptr && std::strcmp(s->iformat->name, "hls") == 0) return s->duration == AV_NOPTS_VALUE;
    return avio_size(s->pb) <= 0;
}

void start_window() {
    track().window.back_samples = seconds_in_samples(settings::back_buffer());
    track().window.ahead_samples = seconds_in_samples(settings::read_ahead());
}

bool ahead_bound_reached() {
    const Window &w = track().window;
    if (!relaxed_load(track().endless) || w.ahead_samples <= 0) return false;
    auto held = store().hold();
    return ahead_samples(held.queue()) >= w.ahead_samples;
}

void keep_window() {
    const Window &w = track().window;
    if (!relaxed_load(track().endless) || w.back_samples <= 0) return;
    // No pull reads a payload while the decoder's lock is held.
    pthread_mutex_lock(&g_decoder_mutex);
    {
        auto held = store().hold();
        const int count = held.count();
        AVPacket view{};
        const int cursor = std::min(held.cursor(), count - 1);
        if (count > 0 && cursor >= queue_first_held(held.queue()) && held.fields(cursor, &view) == 1 &&
            view.pts != AV_NOPTS_VALUE) {
            const int oldest = held.find_pts(view.pts - w.back_samples);
            if (oldest > queue_first_held(held.queue())) queue_drop_before(held.queue(), oldest);
        }
    }
    pthread_mutex_unlock(&g_decoder_mutex);
}

int endless_cache_percent() {
    const int64_t bound = track().window.ahead_samples;
    const int64_t ahead = ahead_samples(store().queue());
    if (bound <= 0 || ahead < 0) return 0;
    return static_cast<int>(std::min<int64_t>(100, ahead * 100 / bound));
}

}  // namespace tonedeck
