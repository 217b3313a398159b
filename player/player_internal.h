// What the engine's own files share beyond player.h: log macros, the
// settings, the selected stream and the decoder's working state.
//
// Locks as in player.h. The PCM state (the resampler, the frame kept for the
// next call) belongs to the playback thread while an input is open; open and
// close set it up and tear it down holding g_ffmpeg_mutex.
#pragma once

#include <android/log.h>

#include <string>

#include "player/player.h"

#define LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, LOG_TAG, __VA_ARGS__)
#define LOGW(...) __android_log_print(ANDROID_LOG_WARN, LOG_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)

namespace tonedeck {

// Words that the threads share without a lock are single aligned words; they
// are read and written with relaxed atomics so that the sharing is explicit.
template <typename T>
inline T relaxed_load(const T &v) {
    T out;
    __atomic_load(&v, &out, __ATOMIC_RELAXED);
    return out;
}
template <typename T>
inline void relaxed_store(T &v, T value) {
    __atomic_store(&v, &value, __ATOMIC_RELAXED);
}

// Settings: the service's domain (which URLs count as online) and the host of
// the Referer header. From TONEDECK_SERVICE_DOMAIN and TONEDECK_REFERER_HOST.
const std::string &service_domain();
const std::string &referer_host();

// FFmpeg's error text for a log line.
std::string av_error_text(int err);

// Index of the selected audio stream in pFormatCtx; g_ffmpeg_mutex.
extern int g_audio_stream_index;

// Set by a seek (under g_queue_mutex), consumed by the next get_audio_buf on
// the playback thread, which flushes the decoder before it decodes on.
extern int g_decoder_flush;

// FFmpeg's network layer, initialised once per init and shut down once.
void network_up();
void network_down();

// Counts download threads inside their body, so that init can tell when no
// engine thread can hold a lock.
void download_thread_enter();
void download_thread_leave();

// The decoder's working state. pcm_prepare after the codec is open;
// pcm_release on close and on open's failure path. g_ffmpeg_mutex held.
int pcm_prepare();
void pcm_release();

}  // namespace tonedeck
