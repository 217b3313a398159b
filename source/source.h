// The bytes of an input, as a chain of sources that each read the one below
// it: at the bottom a local file (file_source.h) or the network
// (network_source.h); over a mixed MP3 its unmixing (unmix_source.h); on top,
// for every input, its saved bytes (saved_bytes.h), which serve a byte that
// is held already and keep or count what comes from below. The demuxer reads
// the top of the chain through one adapter, the media layer's AVIOContext
// (soundmill/input.h).
//
// A source is read at an offset of the resource rather than from a cursor:
// a source that keeps a connection moves it when the offset is not where it
// stands.
//
// Ownership and threads: each reader of an input (the first demuxer, a
// second one, a nested open) owns its chain; a source is used by the thread
// that reads through it, one call at a time. What two readers of one input
// share (its saved bytes) says its own lock.
#pragma once

#include <stdint.h>

extern "C" {
#include <libavutil/error.h>
}

#include <string>

namespace soundmill {

class Source {
public:
    virtual ~Source() = default;

    // Up to SIZE_BYTES bytes of the resource from OFFSET into BUF: how many
    // (> 0), AVERROR_EOF at its end, or a negative AVERROR.
    virtual int read(int64_t offset, uint8_t *buf, int size_bytes) = 0;
    // The next read will be at OFFSET. A source that must act at once does
    // it here (a range request, so that a server's refusal shows at the seek
    // and not at the read after it). OFFSET or a negative AVERROR.
    virtual int64_t seek(int64_t offset) = 0;
    // The resource's size in bytes, or -1 while unknown.
    virtual int64_t size_bytes() const = 0;
    // A byte already passed can be read again (FFmpeg's AVIO_SEEKABLE_NORMAL).
    virtual bool seekable() const = 0;
    // Any byte can be read at any time: seekable, and of a known size that
    // the bytes as read match (a local file, or a server that announced the
    // size, gives ranges and sends the body as it is).
    virtual bool random_access() const = 0;
    // A stream without end: no size, and no going back (a radio station).
    bool endless() const { return size_bytes() < 0 && !seekable(); }
};

// FFmpeg's text for ERR.
std::string av_error_text(int err);

}  // namespace soundmill
