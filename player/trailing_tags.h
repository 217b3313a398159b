// The end of the audio: what follows the last frame of a stream of framed
// audio (MP3 above all) is often a tag, not sound: an APEv2 tag, an ID3v1
// tag with Lyrics3 before it, an ID3v2 tag appended to the audio, a picture.
// FFmpeg's demuxer hands such bytes on as packets (its parser finds frame
// syncs in a picture) and its decoder turns some into noise and the rest into
// errors. The download thread keeps them out of the queue, so the decoder
// sees the audio alone and its last frame is the track's last.
//
// A packet is taken for a tag only in a stream whose frames carry headers
// (starts_with_frame_header()), right after a packet that began with one,
// and only when it begins with a tag's or a picture's own signature, which
// no frame header can begin with. APEv2, ID3v1, Lyrics3 and a picture end
// the audio: they and everything after them are dropped. An ID3v2 tag,
// which may also stand between two files joined together, is dropped for
// the length its header gives, and the audio may go on behind it.
//
// Ownership and lifetime: one filter for the open input, reset by open.
// Locks: the demuxer's side (player.h): open and the download thread.
#pragma once

#include <cstdint>
#include <span>

extern "C" {
#include <libavcodec/codec_id.h>
}

struct AVPacket;

namespace tonedeck {

class TrailingTags {
public:
    // For a stream of `codec`; forgets the previous input.
    void start(AVCodecID codec);
    // Whether `pkt`, the stream's next packet, is audio.
    bool is_audio(const AVPacket *pkt);
    // Whether the audio has ended at a tag.
    bool ended() const { return ended_; }

private:
    bool skipping(const AVPacket *pkt);

    AVCodecID codec_ = AV_CODEC_ID_NONE;
    bool after_frame_ = false;   // the last packet began with a frame header
    bool ended_ = false;
    int64_t skip_end_pos_ = -1;  // an ID3v2 tag being dropped ends at this byte of the input
    int64_t skip_bytes_ = 0;     // or, without byte positions, after this many more payload bytes
};

// The open input's filter; the demuxer's side.
TrailingTags &trailing_tags();

// What kind of tag or picture `bytes` begins with (for a log line: "an
// APEv2 tag"), or null when it begins with none of those this filter knows.
const char *tag_at(std::span<const uint8_t> bytes);

}  // namespace tonedeck
