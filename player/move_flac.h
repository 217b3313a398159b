// A FLAC's moved download placed by its own frame headers. FLAC's own seek without a seek table searches its frame headers, a range
// request and a read for every step, and its parser gives a packet only
// after ten frames in a row. Its frame headers tell their first sample: a
// guess from the bytes per sample, corrected through the frames found
// (between the nearest known on either side of the target), lands in a
// request or two, each with a read of less than a frame. The frame taken
// starts at or before TS (in the stream's time base), not more than a few
// frames before it, since reading them costs less than another request;
// the reader goes on from there. Without a seek table near the target, frame
// headers are looked for at once on either side of the first guess (pieces
// over connections of their own), so that one round trip brackets it.
//
// Ownership: no state of its own; the frames found go to the moved range's
// reader of frames (moved_frames.h). Locks: the demuxer's side (player.h), which the
// second demuxer belongs to.
#pragma once

#include <cstdint>

struct AVFormatContext;
struct AVStream;

namespace tonedeck {

class MovedFrames;

// Places SIDE (the second demuxer, SIDE_ST its stream) at the frame at or a
// few frames before TS, in MAIN_STREAM's time base, and starts FRAMES
// reading from it. 0, or a negative AVERROR (AVERROR(ENOSYS) without
// STREAMINFO or a known first frame).
int flac_place(AVFormatContext *side, AVStream *side_st, const AVStream *main_stream, int64_t ts, MovedFrames *frames);

}  // namespace tonedeck
