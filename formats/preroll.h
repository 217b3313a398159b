// The pre-roll of each codec: how far before a seek's target decoding
// starts, so that the target decodes as in a decode from the start of the
// track. One entry per codec serves both users: a seek inside the queued
// packets walks back by it (player/seek.cpp), and a moved download begins
// far enough before its target for that walk to find its packets there
// (player/move.cpp).
//
// Plain functions: no state, no allocation, no lock.
#pragma once

#include <cstdint>
#include <functional>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavcodec/codec_par.h>
}

namespace tonedeck::formats::preroll {

// A walk by time (us) or by packets (packets), never both; neither for a
// codec whose frames decode on their own.
struct Preroll {
    // Decoding resumes at the packet that holds the sample this long before
    // the target.
    int64_t us = 0;
    // Decoding resumes this many packets before the one that holds the
    // target...
    int packets = 0;
    // ...and, for MP3, further back over the frames that may hold the main
    // data of the first of them (Layer III's bit reservoir), up to
    // max_packets before the target's packet in all.
    bool mp3_reservoir = false;
    int max_packets = 0;

    bool none() const { return us == 0 && packets == 0; }
};

// The entry of CODEC. A codec FFmpeg does not describe, or describes as both
// lossy and lossless (DTS, WavPack), is taken as lossy.
Preroll preroll_of(AVCodecID codec);

// A walk by packets (P.us == 0): the packet decoding resumes at so that
// packet TARGET decodes as from the start. PACKET_BYTES(i) is the size of
// packet i, negative where it cannot be read; the walk stops at that one.
int walk_back_start(const Preroll &p, int target, const std::function<int(int)> &packet_bytes);

// A moved download begins at a time, and the demuxer's search turns that
// into a packet, at or before it only as well as the search goes (Ogg's
// bisection over its pages, for one); and the packet that holds the point a
// walk by time goes back to begins up to a packet before that point. A
// moved download begins this much further back than a walk by time goes,
// and at least this far before the target when the walk is by packets (two
// AAC or Vorbis frames at 44.1 kHz and the one that holds the target are
// 70 ms). MP3 is placed by its own frames (player/move_cbr.h, move_vbr.h)
// and gets one frame instead.
inline constexpr int64_t kMovedLandingUs = 100000;

// How far before its target a moved download of the stream PAR begins, so
// that the seek's walk back from the target finds the packets it goes back
// over: for MP3 by the bit reservoir at the stream's bitrate (many frames at
// a low one, and the walk's cap where the bitrate is not known), by the
// frames of the walk where the stream says how long a frame is, and never
// less than the walk by time and kMovedLandingUs.
int64_t moved_margin_us(const AVCodecParameters &par);

}  // namespace tonedeck::formats::preroll
