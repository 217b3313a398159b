// The property getters and the cache path's store. The getters may be polled
// from any thread, also while another one opens or closes.
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "player/player_internal.h"

using namespace tonedeck;

// The getters read single words that open sets once the input is open and
// close clears before it frees anything, so a getter on another thread never
// reads a context that is being freed.
// They read the player's slot (player/current_track.h), never a track, which
// a close on another thread may be replacing.
namespace {
TrackSlot &slot() { return player().slot(); }
}  // namespace

extern "C" int64_t get_duration(void) {
    if (!relaxed_load(slot().info.has_context)) {
        log_not_initialed();
        return -1;
    }
    return relaxed_load(slot().info.duration_us);
}
extern "C" double get_current_position(void) { return relaxed_load(*slot().cells.position_s); }

extern "C" int is_download_over(void) { return slot().store.ended() ? 1 : 0; }

extern "C" int get_cache_percent(void) {
    // A stream with no end says how much of its ahead bound is held,
    // whoever serves it.
    if (relaxed_load(slot().info.endless)) return relaxed_load(*slot().cells.cache_percent);
    return relaxed_load(*slot().cells.audio_type) == AUDIO_TYPE_OFFLINE ? 100 : relaxed_load(*slot().cells.cache_percent);
}

extern "C" int get_channel(void) { return relaxed_load(slot().info.has_decoder) ? relaxed_load(slot().info.channels) : -1; }

extern "C" int get_samplerate(void) {
    return relaxed_load(slot().info.has_decoder) ? relaxed_load(slot().info.sample_rate) : -1;
}

// 8 for unsigned 8-bit, 16 for signed 16-bit (packed or planar), otherwise
// the sample-format number itself.
static int map_sample_format(int fmt) {
    switch (fmt) {
    case AV_SAMPLE_FMT_U8:
    case AV_SAMPLE_FMT_U8P: return 8;
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P: return 16;
    default: return fmt;
    }
}

extern "C" int get_audioformat(void) {
    if (!relaxed_load(slot().info.has_decoder)) return -1;
    // What get_audio_buf delivers, not what the decoder produces: every
    // stream reaches the caller as signed 16-bit.
    return map_sample_format(AV_SAMPLE_FMT_S16);
}

extern "C" void set_auto_download_cache_path(const char *path, int length) {
    if (path == nullptr || length < 0 || length >= CACHE_PATH_BYTES) {
        LOGW("auto download cache path of %d bytes refused (at most %d)", length, CACHE_PATH_BYTES - 1);
        return;
    }
    // Never waits for the session: an open in progress took its copy.
    std::lock_guard<std::mutex> lock(g_cache_path_mutex);
    std::memset(g_cache_path, 0, sizeof g_cache_path);
    std::memcpy(g_cache_path, path, static_cast<size_t>(length));
}
