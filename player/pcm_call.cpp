#include "player/pcm_call.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "player/player_internal.h"

namespace tonedeck {

namespace {

// Moves the clock by `samples` delivered; published at the call's next
// hold of the store's lock.
void advance_position(Call &c, int samples) {
    if (samples <= 0) return;
    c.clock->samples += samples;
    c.position_moved = true;
}

// Position and progress of what went out of one frame of `frame_bytes`
// 16-bit bytes: `samples` of it now, and whether it is the frame's first part.
// The rest of a frame that a call begins with counts as a frame of that call,
// so that every call that delivers reports progress.
void account_frame(Call &c, int frame_bytes, int samples, bool first_part) {
    advance_position(c, samples);
    if (!first_part && c.frames > 0) return;
    c.frames++;
    report(c, c.frames * 100 / (c.size_bytes / frame_bytes + 1));
}

}  // namespace

// A seek that came in since the samples went out has set a position of its
// own, which what this call delivered from before it must not move.
void publish_position(Call &c) {
    if (!c.position_moved) return;
    c.position_moved = false;
    PositionClock &clock = *c.clock;
    const int rate = track().codec()->sample_rate;
    if (rate <= 0) return;
    correct_position(clock);
    const double position_s = clock.base_s + static_cast<double>(clock.samples) / rate;
    if (!track().decoder_flush.load(std::memory_order_acquire)) relaxed_store(track().position_s(), position_s);
}

// The fill percentage of the call. The formula divides by the request in
// frames of the current frame's size, so a short frame (the first MP3 frame
// after the encoder delay, a Vorbis short block) would report more than 100,
// or less than a frame before: each value is clamped to 0..100 and never
// below the previous one of the same call.
void report(Call &c, int percent) {
    percent = std::clamp(percent, c.last_percent, 100);
    c.last_percent = percent;
    if (c.percents != nullptr) c.percents->push_back(percent);
}

// Copies `pcm`, the converted `samples` of a frame, as far as the request
// has room; the rest is kept and goes out first in the next call. The
// request is filled to its last byte, so a caller that passes the free room
// of a larger buffer gets exactly that and nothing past it.
void deliver_or_keep(Call &c, std::span<const uint8_t> pcm, int samples) {
    if (pcm.empty()) return;
    const int bytes = static_cast<int>(pcm.size());
    if (bytes <= c.room()) {
        std::memcpy(c.dest + c.written_bytes, pcm.data(), pcm.size());
        c.written_bytes += bytes;
        account_frame(c, bytes, samples, true);
        return;
    }
    KeptFrame &k = *c.kept;
    k.bytes.assign(pcm.begin(), pcm.end());
    k.offset_bytes = 0;
    k.samples = samples;
    k.counted = false;
    deliver_kept(c);
}

// Delivers what of the kept frame the request has room for. false when it
// has none.
bool deliver_kept(Call &c) {
    KeptFrame &k = *c.kept;
    const int part = std::min(k.left_bytes(), c.room());
    if (part <= 0) return false;
    std::memcpy(c.dest + c.written_bytes, k.bytes.data() + k.offset_bytes, static_cast<size_t>(part));
    c.written_bytes += part;
    const size_t to = k.offset_bytes + static_cast<size_t>(part);
    account_frame(c, static_cast<int>(k.bytes.size()), k.samples_in(to) - k.samples_in(k.offset_bytes), !k.counted);
    k.counted = true;
    k.offset_bytes = to;
    if (k.left_bytes() == 0) k.clear();
    return true;
}

}  // namespace tonedeck
