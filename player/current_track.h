// The player object: the open track and the slot it is in. Each open (and
// each init) puts a fresh Track in place of the one before, which close has
// left closed (its download thread joined, its input torn down); the old one
// goes when the last thread working on it lets it go.
//
// Which track a thread works on: the one its TrackScope binds (every entry
// into the engine that touches a track binds one: a pull, a seek, the
// session calls, a download thread for its whole life), else the player's
// current one. A thread without a scope touches only what its caller keeps
// in order with the session (the interrupt callback of an input's I/O,
// which close has ended before the next open replaces the track) or the slot
// (the getters).
//
// Locks: the replacement holds the session lock, g_ffmpeg_mutex,
// g_decoder_mutex and the store's lock, so that a pull (which holds
// g_decoder_mutex) and a seek (which holds the store's lock) see one track
// throughout.
#pragma once

#include <atomic>
#include <memory>

#include "player/track.h"

namespace tonedeck {

class Player {
public:
    Player();
    Player(const Player &) = delete;
    Player &operator=(const Player &) = delete;

    // The current track, kept alive for the caller. Any thread.
    std::shared_ptr<Track> current() const { return current_.load(std::memory_order_acquire); }
    Track *current_raw() const { return raw_.load(std::memory_order_acquire); }
    // A fresh closed track in place of the current one; see Locks.
    void renew();

    TrackSlot &slot() { return slot_; }

private:
    TrackSlot slot_;
    std::atomic<std::shared_ptr<Track>> current_;
    std::atomic<Track *> raw_{nullptr};
};

Player &player();

// Binds the calling thread to TRACK until the scope ends (scopes nest).
class TrackScope {
public:
    explicit TrackScope(std::shared_ptr<Track> track);
    ~TrackScope();
    TrackScope(const TrackScope &) = delete;
    TrackScope &operator=(const TrackScope &) = delete;

private:
    std::shared_ptr<Track> track_;
    Track *outer_;
};

// The track the calling thread works on (see above).
Track &track();
// Its packet store.
inline PacketStore &store() { return track().store; }

}  // namespace tonedeck
