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
// Atomic: the playback thread looks at it without a lock, and takes it (with
// g_seek_landing) under g_queue_mutex.
extern std::atomic<bool> g_decoder_flush;

// Where the PCM after a seek begins. seek_to_us fills it and raises
// g_decoder_flush, both under g_queue_mutex; the playback thread copies it
// under that lock when it takes the flush.
struct SeekLanding {
    double position_s = 0;  // the position the seek set; counting goes on from there
    // The sample of a decode from the start that the PCM after the seek
    // begins with; -1 when the stream has no timestamps to land by, and the
    // PCM begins with the packet at the cursor.
    int64_t target_sample = -1;
    int64_t origin_ts = 0;  // stream timestamp of sample 0 of a decode from the start
    int tb_num = 1;         // the stream's time base
    int tb_den = 1;
    int rate = 0;           // samples per second of the decode
    int target_packet = -1; // the packet that holds the target sample
    int first_packet = -1;  // where decoding resumes: the target packet less the pre-roll
};
extern SeekLanding g_seek_landing;  // g_queue_mutex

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
