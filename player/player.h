// The player engine: one player per process and its open track
// (player/track.h), whose state the exported names below are.
//
// Locks (plain, non-recursive pthread mutexes; order: g_session_mutex, then
// g_ffmpeg_mutex, then g_decoder_mutex, then g_queue_mutex, never the other
// way round):
//   g_session_mutex serialises the session calls (init, open, close), from
//                   whatever thread they come; see player/session_lock.h.
//   g_ffmpeg_mutex  held by open and close while they build and tear down
//                   the track's demuxers. In between, the track's download
//                   thread alone touches them (and what it keeps beside
//                   them): close stops and joins it before it takes this
//                   lock. "The demuxer's side" in a comment is that: the
//                   download thread while it runs, else open and close.
//   g_decoder_mutex serialises use of pCodecCtx and the decoder's working
//                   state (decoded_frame, the resampler, the frame kept for
//                   the next call). The codec context is the engine's own,
//                   built from the stream's parameters; the demuxer never
//                   touches it, so decoding never waits for a read.
//   g_queue_mutex   the packet store's lock (queue/packet_store.h): the
//                   queue, its cursor, the end of input, the generation.
// Single words that threads share without a lock stay plain C objects (their
// exported form); every access that may race goes through std::atomic_ref
// (relaxed_load/relaxed_store in common/atomic_word.h). "atomic, no lock" beside
// a declaration says so.
//
// Ownership: the engine owns its FFmpeg contexts, the decode frame and the
// queue's packets and frees them on close. Java owns its arrays and strings.
#pragma once

#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>

#include "common/results.h"
#include "queue/packet_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

struct AVFormatContext;
struct AVCodecContext;
struct AVCodec;
struct AVFrame;
struct AVIOInterruptCB;

// Room for any path the system can open, terminated.
#define CACHE_PATH_BYTES (PATH_MAX + 1)

// The values of g_open_state and g_audio_type, as they are exported.
typedef enum OpenState {
    OPEN_STATE_CLOSED = 0,
    OPEN_STATE_OPENED = 1,          // the input is open, no download thread yet
    OPEN_STATE_THREAD_STARTED = 2,  // and its download thread has been started
} OpenState;
typedef enum AudioType {
    AUDIO_TYPE_NONE = 0,  // before the first open
    AUDIO_TYPE_ONLINE = 1,
    AUDIO_TYPE_OFFLINE = 2,
} AudioType;

extern int g_player_inited;        // the bridge's Java thread; atomic, no lock
extern int g_audio_type;           // an AudioType; g_ffmpeg_mutex (read by get_cache_percent: atomic, no lock)
extern int g_auto_download;        // g_ffmpeg_mutex (the crash handler reads it without)
extern int g_open_state;           // an OpenState; atomic, no lock (open and close write it)
extern int g_first_read;           // atomic, no lock: set by open, cleared by the first pull
extern int g_force_exit;           // atomic, no lock: read by the interrupt callback on any thread
extern int g_float_samples;        // written by open holding g_ffmpeg_mutex and g_decoder_mutex; read under either (AMR-NB's float path)
extern pthread_t g_download_tid;   // atomic, no lock: stored by the download thread
extern void (*g_kill_hook)(pthread_t);  // never changed
// How the download thread tells the application that an auto download is
// whole, with the URL as opened. Installed by the bridge before any input is
// opened; null tells nobody. Called on the download thread. Atomic, no lock.
extern void (*g_download_complete_hook)(const char *url);
// How the download thread tells the application each new title of a stream
// (UTF-8), with no engine lock held. Installed by the bridge; null tells
// nobody. Atomic, no lock.
extern void (*g_stream_title_hook)(const char *title);
extern int64_t g_file_size;        // set by open; atomic, no lock (read by seeks and the download thread)
extern int g_cache_pct;            // atomic, no lock; 0..100
extern char g_cache_path[CACHE_PATH_BYTES];  // the bridge's Java thread, read by open
extern double g_cur_pos;           // atomic, no lock: playback thread and seek

extern struct AVFormatContext *pFormatCtx;  // g_ffmpeg_mutex
extern struct AVCodecContext *pCodecCtx;    // g_decoder_mutex (set up and freed also holding g_ffmpeg_mutex)
extern const struct AVCodec *pCodec;        // g_decoder_mutex
extern struct AVFrame *decoded_frame;       // g_decoder_mutex
extern const struct AVIOInterruptCB mInterruptCB;

// The session's lock: init, open and close run one at a time, each holding
// it from start to end (player/session_lock.h). Taken before every other.
extern pthread_mutex_t g_session_mutex;
extern pthread_mutex_t g_ffmpeg_mutex;
// Taken by every pull and by open and close around the decoder's setup and
// teardown; never held across I/O, so a pull never waits for the network.
extern pthread_mutex_t g_decoder_mutex;

// --- session ---
int init_audioplayer(void);
int open_input(const char *path, int auto_download);
int close_audioplayer(void);
void stop_immediately(void);
int64_t get_duration(void);
double get_current_position(void);
int is_download_over(void);
int get_cache_percent(void);
int get_channel(void);
int get_samplerate(void);
int get_audioformat(void);
// The next track, opened beside the playing one on threads of its own
// (player/next_track.h); returns at once: OPEN_OK, OPEN_ERR_NO_DECODER for
// a null path, OPEN_ERR_INPUT for a local file that cannot be read,
// OPEN_ERR_THREAD. CACHE_PATH: where its auto download is saved (NULL: no
// such path). The open of the same input with the same choice and path
// takes it as it stands. One at most: a new call replaces it.
int prepare_next(const char *path, int auto_download, const char *cache_path);
// Drops the prepared track, if any; returns once its thread has ended.
void cancel_next(void);
// The open stream's station (icy-name, icy-genre) into NAME and GENRE (each
// cut to its room, terminated): 1, or 0 when it names none. Any thread.
int get_station_info(char *name, int name_bytes, char *genre, int genre_bytes);
// Refuses (warn, store unchanged) a path that does not fit CACHE_PATH_BYTES.
void set_auto_download_cache_path(const char *path, int length);
int get_audio_type(const char *path);
int pr_mix(const char *path);
int my_interrupt_callback(void *opaque);
void my_log_callback(void *avcl, int level, const char *fmt, va_list args);

// --- download thread ---
int create_task(pthread_mutex_t *lock, void *(*start_routine)(void *), void *arg, int detach_state);
void *download_thread_process(void *arg);
void update_ui_cache(int percent);
void kill_task(pthread_t tid);

// --- PCM delivery ---
// get_audio_buf, the pull with its progress told to Java, is the bridge's
// (jni/native_decoder.h) over tonedeck::pull_pcm below.
int float_to_short(uint8_t *buffer, int n);

// --- seeking ---
// Moves playback to `position_us` microseconds (below 0 the start, past the
// duration the end): the next PCM begins with the sample of that time in a
// decode from the start, and the position reads that time. A place that has
// not been downloaded yet is ignored, as is a seek with no input open or no
// duration known.
void seek_to_us(int64_t position_us);
// The same on a 32-bit position (up to 35 min 47 s).
void seek_to(int position_us);

#ifdef __cplusplus
}

#include <string>
#include <utility>
#include <vector>

namespace tonedeck {

// What one pull made besides its bytes: the fill percentages that
// onAudioBufferingUpdate is to be told, in the order they came. The caller
// tells them once the pull has returned, with no engine lock held (a
// listener may close the player). Reused across pulls, so that a pull
// allocates nothing once it has run.
struct PullReport {
    std::vector<int> percents;
};

// Decodes from the read cursor into `dest` as signed 16-bit little-endian
// interleaved PCM. `size` is the request, `capacity` the room at `dest`; no
// byte is written past dest + min(size, capacity): what of a frame does not
// fit is kept for the next call. The percentages are added to `report`
// (null: not kept). Returns the bytes written, 0 when no audio could be had,
// or a negative decoder error after too many decode errors.
int pull_pcm(int size, uint8_t *dest, int capacity, PullReport *report = nullptr);

// What a player shows of the open track beside its audio (track_info.cpp);
// any thread, no lock held:
// its tags as the container gives them, keys in lower case as FFmpeg names
// them, values in UTF-8 (empty without an open track);
std::vector<std::pair<std::string, std::string>> track_tags();
// its cover picture's bytes as stored (JPEG, PNG), the front cover where the
// tags tell it, else the first picture; empty for none;
std::vector<uint8_t> track_cover();
// the stretches of it that are downloaded, as [start, end) microseconds of
// the track, in order and apart (one when whole; several after a seek past
// the download frontier; the window held of a stream with no end).
std::vector<std::pair<int64_t, int64_t>> buffered_ranges();

}  // namespace tonedeck
#endif

