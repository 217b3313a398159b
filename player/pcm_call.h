// One call of get_audio_buf: its request, what it has written, the progress
// it reports, and the decoded frame that did not fit, kept for the next
// call. The decode loop (pcm.cpp) hands each converted frame here; this is
// where the request is filled to its last byte and never past it, and where
// the position moves by the samples that went out.
//
// Ownership and locks: a Call lives for one pull on the pulling thread's
// stack. It points at the PCM state's kept frame and position clock, which
// g_decoder_mutex guards (every pull holds it); the position it publishes
// is written under the packet store's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "player/moved_time.h"

namespace tonedeck {

// A frame, or the rest of one, that did not fit into the caller's buffer; it
// goes out first in the next call, in parts when it is larger than the
// caller's buffer.
struct KeptFrame {
    std::vector<uint8_t> bytes;
    size_t offset_bytes = 0;  // what has gone out already
    int samples = 0;
    bool counted = false;     // its progress was reported (with its first part)

    bool empty() const { return bytes.empty(); }
    int left_bytes() const { return static_cast<int>(bytes.size() - offset_bytes); }
    // Whole samples (of every channel) in the first `offset` bytes.
    int samples_in(size_t offset) const {
        return samples > 0 ? static_cast<int>(offset / (bytes.size() / static_cast<size_t>(samples))) : 0;
    }
    void clear() {
        bytes.clear();
        offset_bytes = 0;
        samples = 0;
        counted = false;
    }
};

// Decoder errors (and packets that gave nothing) one call lets pass.
inline constexpr int kPullRetryBudget = 10;

struct Call {
    std::vector<int> *percents;  // what report() has to tell; null: nothing kept
    int size_bytes;      // the request, clamped to the capacity: never more is written
    uint8_t *dest;
    KeptFrame *kept;
    PositionClock *clock;
    int written_bytes = 0;
    int frames = 0;
    int budget = kPullRetryBudget;
    int result = 0;  // set by the step that ends the call
    int last_percent = 0;  // the last progress reported
    // What the call has done since it last held the store's lock, done to
    // the shared state at its next hold (the next packet's fetch, or the end
    // of the call), so that a pull takes that lock once a packet and not
    // for every step: the packet the cursor is to move past (-1: none), and
    // whether the clock has moved since the position was last published.
    int advance_past = -1;
    bool position_moved = false;

    int room() const { return size_bytes - written_bytes; }
};

// Records a fill percentage of the call.
void report(Call &c, int percent);
// Publishes the position the clock has come to, unless a seek has set one
// of its own since (its flush pending); the store's lock held.
void publish_position(Call &c);
// Copies `pcm`, the converted `samples` of a frame, as far as the request
// has room; the rest is kept and goes out first in the next call.
void deliver_or_keep(Call &c, std::span<const uint8_t> pcm, int samples);
// Delivers what of the kept frame the request has room for. false when it
// has none.
bool deliver_kept(Call &c);

}  // namespace tonedeck
