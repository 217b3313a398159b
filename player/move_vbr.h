// A VBR MP3's moved download placed between the points of its Xing table.
// FFmpeg's own seek by the table goes to the point at or before the target,
// up to a hundredth of the track early, and the moved download then reads
// all of that before it reaches the target (3 s at twice real time on a
// 10-minute track). The byte between the two points around the target, in
// their proportion, is as good an estimate and is read from at once; the
// first packet read there gets the time that the same proportion gives its
// byte, and the count goes on from it (sample_clock.h). Either way the
// moved range's timestamps are an estimate (moved_time.h).
//
// Ownership and lifetime: one placement for the moved range of the moment,
// made by the move of a VBR MP3 and spent by its first packet.
//
// Locks: the demuxer's side (player.h).
#pragma once

#include <cstdint>
#include <vector>

struct AVCodecParameters;
struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace tonedeck {

// The table's points, from the seek to the first packet after it; then
// whether the packets of the placement are read on. The track's
// (player/track.h).
struct VbrPlacement {
    struct Point {
        int64_t pos, ts;
    };
    bool first = false;
    bool after = false;
    std::vector<Point> points;
};

// Places SIDE's reading of ST (a VBR MP3 whose table the demuxer read at its
// open; the frames its Xing tag counts are read first, moved_time.h) a
// little before the byte the table gives TS, in ST's time base; PAR:
// the track's stream as the first demuxer has it (its average bitrate). 0,
// or a negative AVERROR where the table does not bracket TS (the demuxer's
// seek then).
int vbr_seek(AVFormatContext *side, AVStream *st, const AVCodecParameters *par, int64_t ts);
// The first packet read after vbr_seek gets its time; the others are
// counted on from it. Each packet of the moved range, before it is stamped.
void place_vbr_frame(AVPacket *p);

}  // namespace tonedeck
