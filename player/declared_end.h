// Where a track's own samples end, as its container declares it, so that
// the padding its encoder added after them is not played: two tracks of a
// live album then join without a gap. FFmpeg trims the encoder's delay at
// the start itself; it keeps the padding at the end of an MP4, whose edit
// list (or, without one, its media duration) says where the track ends,
// and iTunes' iTunSMPB tag says it again with the track's sample count.
// Where nothing declares it (raw ADTS, an MP3 without a LAME header), the
// decode stays FFmpeg's.
//
// Ownership: a plain value. Locks: the demuxer's side (open).
#pragma once

#include <cstdint>
#include <optional>

struct AVFormatContext;
struct AVStream;

namespace tonedeck {

// The sample at which the audio of ST ends, on the sample clock's timeline
// (the stream's timestamps in 1 / RATE), for an MP4 whose packets run past
// it by no more than an encoder's padding; nullopt otherwise.
std::optional<int64_t> declared_end_sample(const AVFormatContext *fmt, const AVStream *st, int rate);

}  // namespace tonedeck
