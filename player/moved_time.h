// The moved range's time against the track's. A moved range's timestamps are
// the second demuxer's after its seek: exact where the container tells a
// packet's sample, an estimate for a VBR MP3 placed by its Xing table (100
// points, each byte given to 1/256 of the file: off by up to a second and a
// half on a track of a few minutes; move_vbr.h), or by its size without one. The estimate's error is
// known once packetqueue, filling the gap, holds one of the moved range's
// packets (the two ranges meet, cached_range.h), whose two timestamps differ by
// it; or sooner, once the moved range has reached the end of the input,
// from the number of frames that the track's Xing tag counts and that of
// the range's (the join checks it, and a difference is taken then). From
// then on the position counts the track's own time, and seeks into
// the rest of the moved range land by it, long before the cursor goes over
// to packetqueue (the join, when packetqueue has caught up with playback).
//
// Ownership and lifetime: the error found belongs to the moved range that
// the track's move.served answers and is forgotten with it (the track's move); the position
// clock is the playback thread's, set by each landing.
//
// Locks: g_queue_mutex for everything here (the packet store's lock); the
// clock is also the playback thread's under g_decoder_mutex.
#pragma once

#include <cstdint>
#include <optional>

struct AVIOContext;
struct AVPacket;

namespace tonedeck {

// The position: the place of the last seek (or the start) plus the samples
// delivered since, so that it tells what the listener has been given.
struct PositionClock {
    double base_s = 0;
    int64_t samples = 0;
    // The place is a moved range's estimate, not corrected yet.
    bool estimated = false;
    // The correction it took, in samples, when it took one.
    std::optional<int64_t> shift_taken;
};

// Queues P, a packet of the moved range just stamped, in that range. An
// MP3 sought by its table carries the demuxer's marks of the samples past
// the music at the end by its estimated timestamps: they are taken off, and
// the packets of the last bytes of the audio wait until the range reaches
// the end of the input, when their true timestamps are known and they are
// marked by those. g_queue_mutex held.
void queue_moved(AVPacket *p);
// The moved range has reached the end of the input: the packets that wait
// are marked and queued. g_queue_mutex held.
void end_moved_range();
// Forgets the packets that wait, with the moved range. g_queue_mutex held.
void drop_held_moved();

// Reads the frames the track's Xing tag counts through PB, the second
// demuxer's, for the moved download of an MP3 sought by its table.
// The demuxer's side, no lock held.
void read_declared_frames(AVIOContext *pb);

// How many samples the current moved range's timestamps lie before the
// track's (the track's less the range's), once packetqueue holds one of its
// packets; nullopt until then. g_queue_mutex held.
std::optional<int64_t> moved_range_shift();

// The clock of a landing on an estimate takes the correction once it is
// known: the position says the track's own time from then on.
// g_queue_mutex held.
void correct_position(PositionClock &clock);

// The same for the position published (g_cur_pos), which a paused player
// or one whose playback reached the end of the moved range would otherwise
// keep until its next delivery. After an append to packetqueue;
// g_queue_mutex held.
void correct_published_position();

// Once packetqueue holds packet NEXT of the moved range, where the cursor
// is, the cursor goes over to it; the clock takes the correction if it has
// not yet. Not during a landing (LANDING), which goes by the moved range's
// timestamps. g_queue_mutex held.
void join_track(PositionClock &clock, int next, bool landing);

// Whether a seek that waits for a moved download of a local file whose
// timestamps are an estimate waits a little longer for packetqueue, which
// reads the gap at the disk's pace and lands it exactly. g_queue_mutex held.
bool pending_seek_waits_for_track();

}  // namespace tonedeck
