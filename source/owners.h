// Owners of the FFmpeg objects the media layer keeps, one deleter per kind,
// and what an I/O context still buffers.
#pragma once

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include <cstdint>
#include <memory>

namespace soundmill {

// A protocol context from avio_open2() is closed with its connection.
struct ProtocolIoCloser {
    void operator()(AVIOContext *io) const { avio_closep(&io); }
};
using ProtocolIo = std::unique_ptr<AVIOContext, ProtocolIoCloser>;

// A context from avio_alloc_context() owns nothing but its buffer, which
// FFmpeg may have replaced by a larger one meanwhile.
struct CustomIoFreer {
    void operator()(AVIOContext *io) const {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
using CustomIo = std::unique_ptr<AVIOContext, CustomIoFreer>;

struct DictFreer {
    void operator()(AVDictionary *d) const { av_dict_free(&d); }
};
using Dict = std::unique_ptr<AVDictionary, DictFreer>;

// Position in the resource of the first byte that CONTEXT still buffers: a
// reader that cannot seek can go back that far.
inline int64_t buffer_start(const AVIOContext *context) {
    return context->pos - static_cast<int64_t>(context->buf_end - context->buffer);
}

}  // namespace soundmill
