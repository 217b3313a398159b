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

// The samples played since the open (the position, which a seek moves).
int64_t played_samples() {
    return static_cast<int64_t>(relaxed_load(track().position_s()) * relaxed_load(track().info.sample_rate));
}

// The samples queued ahead of what is played.
int64_t ahead_samples() { return std::max<int64_t>(0, track().window.appended_samples - played_samples()); }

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
    return ahead_samples() >= w.ahead_samples;
}

void note_window_append(int index, int64_t duration_samples) {
    Window &w = track().window;
    if (index % kQueueSlabPackets == 0) w.slab_starts.push_back(w.appended_samples);
    w.appended_samples += std::max<int64_t>(duration_samples, 0);
}

void keep_window() {
    const Window &w = track().window;
    if (!relaxed_load(track().endless) || w.back_samples <= 0) return;
    const int64_t oldest_kept = played_samples() - w.back_samples;
    // No pull reads a payload while the decoder's lock is held.
    pthread_mutex_lock(&g_decoder_mutex);
    {
        auto held = store().hold();
        PacketQueue *q = held.queue();
        // A slab goes once the next one begins before what is kept, and
        // never past the cursor.
        size_t slab = static_cast<size_t>(queue_first_held(q) / kQueueSlabPackets);
        while (slab + 1 < w.slab_starts.size() && w.slab_starts[slab + 1] <= oldest_kept &&
               static_cast<int>(slab + 1) * kQueueSlabPackets <= held.cursor())
            slab++;
        if (static_cast<int>(slab) * kQueueSlabPackets > queue_first_held(q))
            queue_drop_before(q, static_cast<int>(slab) * kQueueSlabPackets);
    }
    pthread_mutex_unlock(&g_decoder_mutex);
}

int endless_cache_percent() {
    const int64_t bound = track().window.ahead_samples;
    const int64_t ahead = ahead_samples();
    if (bound <= 0) return 0;
    return static_cast<int>(std::min<int64_t>(100, ahead * 100 / bound));
}

}  // namespace tonedeck
