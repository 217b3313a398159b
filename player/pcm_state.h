// The playback state of a track: what the pulls carry from one to the next
// (the decoder's place in its send/receive cycle, the converter, the frame
// kept for the next call, the position's clock, a seek's landing, the
// window of payloads ahead of the cursor), and where the PCM after a seek
// begins (SeekLanding, which a seek hands the pull).
//
// Ownership and lifetime: the track's (player/track.h); set up by open
// (pcm_prepare) and torn down by close (pcm_release).
//
// Locks: the pulling thread's, under g_decoder_mutex, which open and close
// take too; a SeekLanding crosses threads under the store's lock.
#pragma once

#include <cstdint>
#include <optional>

#include "player/av_owners.h"
#include "player/moved_time.h"
#include "player/pcm_call.h"
#include "player/pcm_convert.h"
#include "queue/payload/payload_window.h"

namespace tonedeck {

// Where the PCM after a seek begins. seek_to_us fills it and raises
// decoder_flush in one hold of the packet store's lock, in which it also
// moves the cursor; the playback thread copies it in a hold of its own when
// it takes the flush.
struct SeekLanding {
    double position_s = 0;  // the position the seek set; counting goes on from there
    // The sample of a decode from the start that the PCM after the seek
    // begins with; -1 when the stream has no timestamps to land by, and the
    // PCM begins with the packet at the cursor.
    int64_t target_sample = -1;
    int64_t origin_sample = 0;  // the queue's timestamp of sample 0 of a decode from the start
    int target_packet = -1;     // the packet that holds the target sample
    int first_packet = -1;  // where decoding resumes: the target packet less the pre-roll
    // position_s is a moved range's estimate, corrected once known (moved_time.h).
    bool estimated = false;
};

// Where the decoder stands in FFmpeg's send/receive cycle.
enum class Phase {
    kWantPacket,    // the decoder takes the next packet
    kSent,          // a packet went in and has given no frame yet
    kSentGotFrame,  // a packet went in and gave a frame (or the decoder was full)
    kDraining,      // the flush packet went in: frames until the end
    kEnded,         // the decoder has given its last frame
};

// After a seek: the frames before the target sample are dropped, and the
// one that holds it is cut there.
struct Landing {
    bool active = false;
    SeekLanding at;
    std::optional<int64_t> next_sample;  // where a frame without a pts begins
};

struct PcmState {
    FrameConverter converter;  // the current frame, 16-bit interleaved
    PacketPtr view;            // borrowed view of a queued packet
    // The payloads at and after the cursor, read back with no queue lock.
    payload::PayloadWindow window;

    Phase phase = Phase::kWantPacket;
    KeptFrame kept;
    PositionClock clock;
    Landing landing;
    // Where the track's own samples end (declared_end.h), on the decoder's
    // timeline; AV_NOPTS_VALUE for the decode's own end. Set by open.
    int64_t end_sample = AV_NOPTS_VALUE;

    bool receiving() const { return phase == Phase::kSent || phase == Phase::kSentGotFrame || phase == Phase::kDraining; }
    void reset_decoding() {
        kept.clear();
        phase = Phase::kWantPacket;
    }
};

}  // namespace tonedeck
