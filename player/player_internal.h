// What the engine's own files share beyond player.h: the settings, the
// selected stream and the decoder's working state.
//
// Locks as in player.h. The PCM state (the resampler, the frame kept for the
// next call) belongs to the playback thread while an input is open; open and
// close set it up and tear it down on the demuxer's side (player.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/atomic_word.h"
#include "common/log.h"
#include "player/player.h"
#include "player/session_lock.h"
#include "player/current_track.h"
#include "player/track.h"
#include "queue/packet_store.h"

struct AVDictionary;
struct AVStream;
struct AVFormatContext;

namespace tonedeck {

// Whether `url` is the service's (http or https, its host the service's
// domain or a subdomain of it): such an input is online and may be saved.
bool is_service_url(const char *url);

// The open track's state and audio type by their names; atomic, no lock.
inline OpenState open_state() { return static_cast<OpenState>(relaxed_load(track().open_state_cell())); }
inline void set_open_state(OpenState state) { relaxed_store(track().open_state_cell(), static_cast<int>(state)); }
inline AudioType audio_type() { return static_cast<AudioType>(relaxed_load(track().audio_type_cell())); }
inline void set_audio_type(AudioType type) { relaxed_store(track().audio_type_cell(), static_cast<int>(type)); }

// Whether the local file PATH ends in the trailer of a mixed MP3: 1, 0, or
// -1 when it cannot be read.
int mix_trailer_of(const char *path);

// A codec context of our own for STREAM, opened (one thread, the queue's
// sample time base), into *CODEC and *DECODER; OPEN_OK or the open's code.
// On failure *CODEC may still need freeing. Touches no track.
int open_codec(const struct AVStream *stream, AVCodecContext **codec, const AVCodec **decoder);

// The open of the next track's input, probed, with its decoder: the format
// context init made goes, and the input becomes the media layer's current
// one with its saving (player/adopt.cpp). g_ffmpeg_mutex held. OPEN_OK or
// the code for the open's failure path; *STREAM the selected stream.
struct NextTrackParts;
int adopt_next_media(NextTrackParts &next, int auto_download, const struct AVStream **stream);

// FFmpeg's error text for a log line.
std::string av_error_text(int err);

// The options every request of the input `path` carries: the service's
// headers and, for HTTP, how a cut or a silent server is handled and how TLS
// is checked. 0, or the AVERROR that fails the open.
int input_options(const char *path, AVDictionary **options);
// Demuxer settings that depend on the format the open found.
void tune_demuxer(AVFormatContext *s);

// g_cache_path is written by set_auto_download_cache_path and copied by an
// open, each under this lock, so that a path set while an open runs waits
// for neither; the open uses its copy, the track's cache_path.
extern std::mutex g_cache_path_mutex;


// Asks the download thread of the open input to stop (PacketStore's stop
// request) and makes its blocking read give up. Close is its one caller,
// and then joins the thread (join_download_thread).
void stop_download_thread();
// Waits for the track's download thread to end, or on that thread itself
// lets it go; nothing when there is none. The session lock held.
void join_download_thread();
// What a download thread is started with: its generation and its track,
// which it works on for its whole life. The thread owns it.
struct DownloadStart {
    unsigned generation;
    std::shared_ptr<Track> track;
};
// create_task for a thread whose id the caller keeps (TID).
int start_task(pthread_mutex_t *lock, void *(*start_routine)(void *), void *arg, int detach_state, pthread_t *tid);
// After an append to the first range of a packet at byte POS; the store's
// lock held.
void note_track_position(int64_t pos);

// The queue the read cursor is in, and whether nothing more comes after its
// last packet. g_queue_mutex held.
PacketQueue *cursor_queue();
bool cursor_queue_ended();
// Where the cursor of the moved range, at its packet NEXT, can go over to
// the first range: the index there of the same packet (-1 while the first
// range has not got there), and how many samples the moved range's
// timestamps were off by. PROBE is a packet to read fields into. The
// store's lock held.
struct TrackJoin {
    int index = -1;
    int64_t shift_samples = 0;
};
TrackJoin find_track_join(struct AVPacket *probe, int next);
// Playback has come to packet INDEX of packetqueue, whose payload was
// dropped to bound memory: it goes on from the packet's first sample as a
// seek there would (a moved download, or the oldest payload held where the
// input cannot be read there again). false when nothing was done. No lock
// held but g_decoder_mutex.
bool resume_at_dropped(int index);
// A seek that waits for a moved download lands once its target has arrived;
// true when it did. g_queue_mutex held.
bool settle_pending_seek();
// Whether a seek has asked for a move since the open; until one has, the
// download thread's passes leave the move's state alone. g_queue_mutex held.
bool move_asked();
// Whether a move has work for the download thread now: a request it can
// serve, or a moved download that reads. g_queue_mutex held (HELD).
bool move_waits_for_thread(const PacketStore::Held &held);
// Lets the first reader's waits give the download thread to a move
// (sm_set_read_yield); once, at init.
void install_read_yield();
// The download thread's part of a move: opens the
// second demuxer at the latest request, when there is one it does not serve
// yet. false when the thread must stop (a stale generation); *ERROR is the
// negative AVERROR of a move that failed (to be tried again), else 0.
bool serve_move_request(unsigned generation, int *error);
// Whether this pass of the download thread reads the moved download.
// g_queue_mutex held.
bool side_reads_now();
// One read of the second demuxer and its append (the download thread):
// the read's result, AVERROR_EOF once it reached the end (it is closed then).
int side_read_pass(unsigned generation, AVPacket *packet);
// After the first range grew: the moved range goes once the first holds all of it
// and the cursor is not in it. The download thread, no lock held.
void drop_moved_range_when_held();
// Closes the second demuxer and forgets the move; the demuxer's side.
void close_side_reader();
// Resets the move state and empties the moved range; open and close
// (g_ffmpeg_mutex held, no other).
void reset_moves();

// The cache percentage from the bytes the input has delivered, wherever
// either demuxer read them; it never falls. g_queue_mutex held.
void publish_cache_percent();

// An input with no end (player/endless.cpp): one with no size, or a live
// playlist; the open's.
bool input_has_no_end(const AVFormatContext *s);
// Whether the open input has no end (then the track's endless and its
// info's are 1, and a line says so). g_ffmpeg_mutex held.
void note_endless(const char *path);
// The window's bounds in the track's samples, from the settings; open.
void start_window();
// The download thread's: whether the queue holds the ahead bound already
// (no lock held), and the window kept behind the cursor (takes
// g_decoder_mutex and the store's lock).
bool ahead_bound_reached();
void keep_window();
// After the append of packet INDEX of DURATION_SAMPLES to the first range
// of an input with no end (the download thread, the store's lock held).
void note_window_append(int index, int64_t duration_samples);
// The share of the ahead bound held, 0..100. The store's lock held.
int endless_cache_percent();

// The titles of a stream (player/titles.cpp). install_title_listener once,
// at init; forget_titles and note_station at each open; note_title from any
// thread; note_metadata_update and tell_titles on the download thread, the
// second with no engine lock held.
void install_title_listener();
void forget_titles();
void note_title(const char *title);
void note_metadata_update(const struct AVPacket *packet);
void tell_titles();
void note_station(const char *name, const char *genre);

// The tags of the open track, taken at the open and forgotten at the close
// (player/track_info.cpp).
void note_tags(const AVFormatContext *s, const AVStream *stream);
void forget_tags();

// FFmpeg's network layer, initialised once per init and shut down once.
void network_up();
void network_down();

// Memory the pull's window of payloads takes (g_decoder_mutex, taken here).
size_t pcm_window_bytes();

// The decoder's working state. pcm_prepare after the codec is open;
// pcm_release on close and on open's failure path. The demuxer's side.
int pcm_prepare();
void pcm_release();

}  // namespace tonedeck

