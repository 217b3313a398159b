// What the engine's own files share beyond player.h: the settings, the
// selected stream and the decoder's working state.
//
// Locks as in player.h. The PCM state (the resampler, the frame kept for the
// next call) belongs to the playback thread while an input is open; open and
// close set it up and tear it down holding g_ffmpeg_mutex.
#pragma once

#include <atomic>
#include <string>

#include "common/atomic_word.h"
#include "common/log.h"
#include "player/player.h"

namespace tonedeck {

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
// Atomic, no lock for the consumer.
extern std::atomic<bool> g_decoder_flush;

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
