// The open track's state beside its packet store: where the PCM after a
// seek begins, and the download moved elsewhere by a seek past what the
// queue holds (its second demuxer, the queue of its moved range, where the
// packets of both lie in the input). One track is open at a time, track();
// a next track prepared beside it will be a second object of this kind.
//
// Ownership and lifetime: the track's for as long as the process runs;
// open and close reset it (reset_moves(), pcm_release()).
//
// Locks: what each field says. Most are the packet store's lock
// (g_queue_mutex, a PacketStore::Held), which also guards the queue they
// go with.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "player/av_owners.h"
#include "player/cached_range.h"
#include "player/move_cbr.h"
#include "player/move_vbr.h"
#include "player/pcm_state.h"
#include "player/moved_frames.h"
#include "player/next_track.h"
#include "player/sample_clock.h"
#include "player/trailing_tags.h"
#include "queue/packet_queue.h"
#include "queue/packet_store.h"

#include <pthread.h>

#include <string>

struct AVFormatContext;
struct AVCodecContext;
struct AVCodec;
struct AVFrame;

namespace tonedeck {

// What the exported names show of a track: the open track's cells are those
// names themselves (exported_track_cells()), so that each is its state and
// not a copy of it that could drift. Which lock guards which is said beside
// the names in player.h.
struct TrackCells {
    AVFormatContext **format;    // pFormatCtx
    AVCodecContext **codec;      // pCodecCtx
    const AVCodec **decoder;     // pCodec
    AVFrame **frame;             // decoded_frame
    int *open_state;             // g_open_state, an OpenState
    int *audio_type;             // g_audio_type, an AudioType
    int *auto_download;          // g_auto_download
    int *first_read;             // g_first_read
    int *float_samples;          // g_float_samples
    pthread_t *download_tid;     // g_download_tid
    int64_t *file_bytes;         // g_file_size
    int *cache_percent;          // g_cache_pct
    double *position_s;          // g_cur_pos
};
TrackCells exported_track_cells();

// A seek past what the first range holds, on an input that can be read at
// any byte (sm_input_can_move), moves the download: a second demuxer reads
// from the target into the moved range while the first waits where it was.
// The cursor is then the moved range's until the first range, which goes on
// from its frontier once the moved download has reached the end of the
// input, meets it at the packet at the cursor. The first range stays the
// whole track in demux order from its start; the moved range is dropped
// once the first holds it all (and on the next move).
struct Move {
    unsigned requested = 0;       // moved on by every seek that needs a move
    unsigned served = 0;          // the request that the moved range's packets answer
    int64_t target_us = 0;        // the time the last request asked for
    bool cursor_in_side = false;  // the read cursor is the moved range's
    bool pending = false;         // a seek waits for the moved range to reach its target
    bool side_ended = false;      // the moved download reached the end of the input
    bool side_reading = false;    // a second demuxer is open for the moved download
    // A local file is read in no time: its moved download keeps only a
    // little ahead of playback, and the first demuxer fills the rest
    // meanwhile, soon reaching the cursor.
    bool side_keeps_ahead = false;
    int64_t side_last_ts = INT64_MIN;  // of the last packet the moved download queued
    // The moved range's timestamps are an estimate (a VBR MP3 placed by its
    // table, or by FFmpeg by the file's size), not exact.
    bool side_estimated = false;
    // The request whose moved range's error is known (moved_time.h), and
    // the error: the track's timestamps less the range's, in samples.
    unsigned shift_for = 0;
    int64_t shift_samples = 0;
    bool shift_by_count = false;  // found from the Xing tag's count of frames
    // g_cur_pos says a moved range's estimate, not corrected yet.
    bool position_estimated = false;
    // The audio frames the track's Xing tag counts (-1: none read), which
    // with those of a moved range that reached the end tell where it began;
    // the samples of padding at the end that LAME's tag gives and the byte
    // where the audio ends (-1: not known).
    int64_t declared_frames = -1;
    int64_t end_padding = -1;
    int64_t audio_end_pos = -1;
    // When a pending seek first could have landed on the estimate (a local
    // file waits a little for packetqueue), for request wait_for; ns.
    unsigned wait_for = 0;
    int64_t wait_since_ns = 0;
};
// What the getters report of the open input: set by open once the input is
// open, cleared by close (and a failed open) before anything is freed. Each
// field atomic, no lock.
struct InputInfo {
    // 0: unknown or none. The demuxer's estimate at open; the audio's own
    // length once the download thread has read the whole track.
    int64_t duration_us;
    int sample_rate;
    int channels;
    int has_decoder;
    int has_context;  // pFormatCtx exists (allocated by init, freed by close)
    int over_network;  // the input comes over the network (a next track waits for its download)
    int endless;       // the input has no end: its cache percentage is the ahead bound's share
    // The selected stream, for a seek: its codec, and the sample of the
    // queue's timeline (sample_clock.h) that a decode from the start begins
    // with, AV_NOPTS_VALUE until the download thread knows it.
    int codec_id;
    int64_t origin_sample;
};

// What stays from one track to the next: the state the exported names show
// and the getters read without a lock while tracks change. The player's slot
// (player/current_track.h) is the open track's; its store's cells and its
// cells are the exported names.
struct TrackSlot {
    // The packets, their lock and the download thread's stop and end.
    PacketStore store{PacketStore::exported_cells()};
    InputInfo info{};  // each field atomic, no lock
    TrackCells cells = exported_track_cells();
};

// The bounds of an input with no end (player/endless.cpp), in the track's
// samples; set by open, read by the download thread.
struct Window {
    int64_t back_samples = 0;
    int64_t ahead_samples = 0;
    // The samples appended since the open, and those before each slab of
    // the index (the window goes by them: a chained Ogg stream's timestamps
    // start again at each link). The download thread's.
    int64_t appended_samples = 0;
    std::vector<int64_t> slab_starts;
};

// One open input: made by the open (a closed one stands between tracks),
// it lives until close has joined its download thread and the last thread
// working on it lets it go (player/current_track.h).
struct Track {
    explicit Track(TrackSlot &slot) : store(slot.store), info(slot.info), cells(slot.cells) {}
    Track(const Track &) = delete;
    Track &operator=(const Track &) = delete;

    // The slot's, while this track is the one in it.
    PacketStore &store;
    InputInfo &info;
    const TrackCells &cells;

    // The cells by name, each as the lock beside its exported name says.
    AVFormatContext *&format() const { return *cells.format; }
    AVCodecContext *&codec() const { return *cells.codec; }
    const AVCodec *&decoder() const { return *cells.decoder; }
    AVFrame *&frame() const { return *cells.frame; }
    int &open_state_cell() const { return *cells.open_state; }
    int &audio_type_cell() const { return *cells.audio_type; }
    int &auto_download() const { return *cells.auto_download; }
    int &first_read() const { return *cells.first_read; }
    int &float_samples() const { return *cells.float_samples; }
    pthread_t &download_tid() const { return *cells.download_tid; }
    int64_t &file_bytes() const { return *cells.file_bytes; }
    int &cache_percent() const { return *cells.cache_percent; }
    double &position_s() const { return *cells.position_s; }

    // 1 while the input comes over the network (its failed reads are worth
    // a pause). Set by open; atomic, no lock.
    int over_network = 0;
    // 1 when the input has no end (a radio stream, a live playlist): it is
    // held in a window (player/endless.cpp). Set by open; atomic, no lock.
    int endless = 0;
    Window window;  // set by open, the download thread's after
    // 1 from close until the next open: FFmpeg's blocking I/O of the closed
    // input gives up at once (the interrupt callback). Atomic, no lock.
    int io_abort = 0;
    // The cache path as the open found the setting (the session lock).
    std::string cache_path;
    // The download thread, joinable from its start by open until close
    // joins it (the session lock).
    pthread_t demux_thread{};
    bool demux_joinable = false;
    // Index of the selected audio stream in pFormatCtx; the demuxer's side
    // (player.h).
    int stream_index = -1;
    // Set by a seek, consumed by the next pull on the playback thread, which
    // flushes the decoder before it decodes on. Written, and taken with
    // landing, under the store's lock; the pull may look at it without the
    // lock, hence atomic.
    std::atomic<bool> decoder_flush{false};
    SeekLanding landing;  // the store's lock
    Move move;            // the store's lock
    // The packet cache (cached_range.h): the first range, from the track's
    // start, over the store's queue, and the moved range of the last move.
    // The store's lock; the moved range is emptied only holding
    // g_decoder_mutex too (a pull decodes a packet it read back outside the
    // store's lock).
    CachedRange first_range{store.queue()};
    CachedRange moved_range;
    // 1 when the open input can be read at any byte (a move is possible).
    // Set by open; no lock, every access through relaxed_load/relaxed_store.
    int can_move = 0;
    // The moved packets that wait for the end of the input to be stamped by
    // their true timestamps (moved_time.h); the store's lock.
    std::vector<PacketPtr> held_at_end;
    // The second demuxer of a moved download; the demuxer's side.
    AVFormatContext *side_ctx = nullptr;
    // Taken over from a next track (next_track.h): the packets it read
    // ahead, which the download thread queues before it reads on (the
    // demuxer's side), and what its input's interrupt asks, kept as long as
    // the format context (open and close).
    std::deque<PacketPtr> read_ahead;
    std::shared_ptr<NextInputStop> input_stop;

    // What the pulls carry from one to the next; g_decoder_mutex.
    PcmState pcm;

    // The demuxer's side's (open sets the first two
    // up before the thread starts):
    // the samples each packet starts at, from the track's own framing;
    SampleClock clock;
    // the tags after the audio that packetqueue's demuxer meets, and those
    // the moved range's meets (another stretch of the stream);
    TrailingTags tags;
    TrailingTags side_tags;
    // the moved range's own reader of frames, where it serves;
    MovedFrames moved_frames;
    // a constant-bitrate MP3's frames, judged at the first move;
    ConstantBitrate cbr;
    // a VBR MP3's placement between the points of its table.
    VbrPlacement vbr;
};

}  // namespace tonedeck
