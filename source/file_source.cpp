#include "source/file_source.h"

#include "soundmill/soundmill.h"

namespace soundmill {

int FileSource::open(const AVIOInterruptCB &interrupt, AVDictionary **options) {
    interrupt_ = interrupt;
    AVIOContext *io = nullptr;
    const int ret = avio_open2(&io, path_.c_str(), AVIO_FLAG_READ, &interrupt_, options);
    if (ret < 0) return ret;
    io_.reset(io);
    seekable_ = (io->seekable & AVIO_SEEKABLE_NORMAL) != 0;
    size_bytes_ = avio_size(io);
    return 0;
}

int FileSource::place(int64_t offset) {
    if (io_ == nullptr) {
        AVIOContext *io = nullptr;
        const int ret = avio_open2(&io, path_.c_str(), AVIO_FLAG_READ, &interrupt_, nullptr);
        if (ret < 0) return ret;
        io_.reset(io);
    }
    if (avio_tell(io_.get()) == offset) return 0;
    const int64_t at = avio_seek(io_.get(), offset, SEEK_SET);
    return at < 0 ? static_cast<int>(at) : 0;
}

int FileSource::read(int64_t offset, uint8_t *buf, int size_bytes) {
    if (const int ret = place(offset); ret < 0) return ret;
    AVIOContext *io = io_.get();
    // A failed read must not stay sticky, nor leave the context at its end.
    io->error = 0;
    io->eof_reached = 0;
    // A file gives all it is asked for at once, and a request larger than
    // the protocol's buffer goes straight into the demuxer's; a pipe hands
    // on what has come.
    const int n = seekable_ ? avio_read(io, buf, size_bytes) : avio_read_partial(io, buf, size_bytes);
    return n == 0 ? AVERROR_EOF : n;
}

int64_t FileSource::seek(int64_t offset) {
    // Behind what a pipe has given, no retry brings the bytes back.
    if (!seekable_ && io_ != nullptr && offset < avio_tell(io_.get())) {
        seek_refused_ = true;
        return SM_ERROR_NEEDS_RANGES;
    }
    if (const int ret = place(offset); ret < 0) return ret;
    return offset;
}

}  // namespace soundmill
