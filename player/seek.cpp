// Seeking inside the packets already downloaded: no demuxer or decoder work,
// one lookup along the queue under g_queue_mutex.
#include "player/player_internal.h"

extern "C" {
#include <libavformat/avformat.h>
}

using namespace tonedeck;

extern "C" void seek_to(int position) {
    int64_t duration = relaxed_load(g_info.has_context) ? get_duration() : -1;
    if (duration <= 0) {
        // No input, or no duration from the demuxer: a fraction of nothing.
        LOGW("seek to %d ignored: no input or no duration", position);
        return;
    }
    int64_t clamped = position < 0 ? 0 : position;
    if (clamped > duration) clamped = duration;
    double fraction = static_cast<double>(clamped) / static_cast<double>(duration);

    pthread_mutex_lock(&g_queue_mutex);
    auto target = static_cast<int>(fraction * static_cast<double>(g_file_size));
    int index = get_queue_curpacket_idx(&packetqueue, target);
    if (index >= 0) {
        relaxed_store(g_cur_pos, static_cast<double>(clamped) * 0.000001);
        relaxed_store(packetqueue.current_no_packet, index);
        // What the decoder holds belongs to the old position; the playback
        // thread flushes it before it decodes from the new cursor.
        g_decoder_flush.store(true, std::memory_order_release);
    }
    LOGI("seek position is %ld", static_cast<long>(clamped));
    LOGI("seek g_cur_pos is %f", relaxed_load(g_cur_pos));
    LOGI("seek current_no_packet is %d", packetqueue.current_no_packet);
    pthread_mutex_unlock(&g_queue_mutex);
}
