// The next track, prepared beside the playing one (prepare_next): a thread of
// its own opens the input through the media layer (sm_open_next_input, so
// that the playing input is not touched), probes it, opens its decoder and
// reads its first seconds of packets; then it waits. Once the playing
// track's download is over (or it is local, or none plays) it asks the
// media layer for the rest of the bytes (bounded requests into the file that
// saves or keeps them), so that it never takes the playing track's
// bandwidth. The open of the same input (same auto-download choice, and the
// same cache path where one is saved) adopts what it holds: no request
// before its first PCM.
//
// Ownership and lifetime: one prepared track at most, owned by the slot
// here; a new prepare_next replaces it, cancel_next and the open of another
// input drop it, an adopting open takes it out of the slot. Dropping it
// stops its thread (its I/O gives up at once) and closes what it opened,
// its saving included: it leaves nothing behind.
//
// Locks: the slot has a lock of its own (taken with no engine lock, or
// inside the session lock and g_ffmpeg_mutex by an adopting open, never the
// other way round); a NextTrack's state has its own lock and wakeup. Its
// thread takes no engine lock at all: until it is adopted, its demuxer and
// decoder are its alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "player/av_owners.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVCodec;

namespace tonedeck {

// What the interrupt callback of a next track's input asks (its opaque):
// until adoption the input answers only to its own cancel and to
// stop_immediately; after it, as the open track's input does. Shared by the
// next track and the track that adopts it, which keeps it as long as the
// format context.
struct NextInputStop {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> adopted{false};
};

// What an adopting open takes over; every pointer its to free.
struct NextTrackParts {
    int code = 0;              // OPEN_OK, or the open's failure
    // The failure was no fault of the input's (a stop, a cancel, a
    // connection that failed): the open opens it anew rather than take it.
    bool open_anew = false;
    AVFormatContext *format = nullptr;
    AVCodecContext *codec = nullptr;
    const AVCodec *decoder = nullptr;
    int stream_index = -1;
    std::deque<PacketPtr> packets;  // read ahead, in demux order
    std::shared_ptr<NextInputStop> stop;
    ~NextTrackParts();
    NextTrackParts() = default;
    NextTrackParts(NextTrackParts &&) noexcept;
    NextTrackParts &operator=(NextTrackParts &&) noexcept;
    NextTrackParts(const NextTrackParts &) = delete;
};

// prepare_next's body: a new prepared track in place of the one before.
// OPEN_OK, or a result code that needs no open to know.
int prepare_next_track(const char *path, int auto_download, const char *cache_path);
// cancel_next's body; returns once the dropped track's thread has ended.
void cancel_next_track();

// For an open of PATH: the prepared track taken out of the slot, its parts
// as they stand once its open is over, when it is that input with the same
// choice and cache path; else it is dropped, and the open opens anew
// (false). GIVE_UP is asked while its open is still going on: true cancels
// it, and the parts then say OPEN_ERR_INPUT. g_ffmpeg_mutex held.
bool adopt_next_track(const char *path, int auto_download, const std::string &cache_path, bool (*give_up)(),
                      NextTrackParts *parts);

// Whether a prepared track is in the slot (the tests). Any thread.
bool next_track_prepared();

}  // namespace tonedeck
