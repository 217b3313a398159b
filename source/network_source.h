// An online resource through FFmpeg's protocol: the bottom of an online
// input's chain. It follows redirects itself (http_open.h), carries If-Range
// with the first response's validator on every later request, takes a cut
// up again at the next byte (resume.h), asks for a bounded range where the
// reader above it holds bytes further on, and notices a body that the
// server encodes although asked for identity.
//
// A resource whose server announced its size and gives ranges is resumed
// where it failed: the protocol context is replaced by a new one at that
// byte, so the reader above reads on as if nothing happened. Past the limit
// of the resume the source is cut for good (cut_error()). A body that the
// server encoded all the same (FFmpeg inflates it, and its bytes no longer
// match the announced size or offsets) is read straight through as it
// comes: no resume, no seek to where it was not read, nothing kept.
//
// The first reader of an input may give way while it waits for the network
// (sm_set_read_yield): its protocol's interrupt also asks the engine whether
// it has other work for the thread, and give_way() then drops the
// connection and runs that work; the read is made again at the same byte.
//
// Threads: the reader's (source.h). The listener is called on that thread.
#pragma once

#include <chrono>
#include <string>

#include "source/http_open.h"
#include "source/owners.h"
#include "source/pieces.h"
#include "source/source.h"

namespace soundmill {

// The engine's hooks for a first reader's wait (sm_set_read_yield).
void set_read_yield(int (*wanted)(void), void (*serve)(void));

class NetworkSource final : public Source {
public:
    // What the reader above learns of the bytes on their way.
    class Listener {
    public:
        virtual ~Listener() = default;
        // Bytes the connection brought that nobody read, about to be lost
        // with it (a seek, a dropped or moved connection): kept as if read,
        // so that nothing the server sent is asked for again.
        virtual void unread_bytes(int64_t offset, const uint8_t *data, int size_bytes) = 0;
        // The body comes encoded: none of it may be kept.
        virtual void body_encoded() = 0;
    };

    explicit NetworkSource(std::string url) : url_(std::move(url)), first_reader_(true) {}
    // A second reader of the resource that PRIMARY reads: the same URL,
    // options, validators and size. Its connection opens at its first read.
    NetworkSource(const NetworkSource &primary, bool);

    void set_listener(Listener *listener) { listener_ = listener; }

    // The first request; OPTIONS loses the entries the protocol used, as
    // with avio_open2(), and a copy of them all is kept for the requests
    // after it. 0 or a negative AVERROR.
    int open(const AVIOInterruptCB &interrupt, AVDictionary **options);

    int read(int64_t offset, uint8_t *buf, int size_bytes) override { return read_before(offset, buf, size_bytes, -1); }
    // A read whose request, if one has to be made, asks for no byte from
    // END on (bytes held there already); END < 0 for none.
    int read_before(int64_t offset, uint8_t *buf, int size_bytes, int64_t end);
    int64_t seek(int64_t offset) override;
    int64_t size_bytes() const override { return inner_ != nullptr ? avio_size(inner_.get()) : resource_bytes_; }
    bool seekable() const override { return ranges_ && !transformed_; }
    bool random_access() const override { return !transformed_ && ranges_ && announced_bytes_ > 0; }

    // The size the first response announced, or < 0.
    int64_t announced_bytes() const { return announced_bytes_; }
    // All the options the resource was opened with.
    const AVDictionary *options() const { return options_.get(); }
    // What a bounded request of another thread needs to fetch bytes of the
    // resource (pieces.h).
    PieceSource piece_source() const { return PieceSource{url_, options_.get(), engine_interrupt_, first_}; }
    // What the reader's waits ask whether to give up: the format context's
    // interrupt, and for a first reader the engine's wish for the thread.
    const AVIOInterruptCB &interrupt() const { return interrupt_; }
    // The error the resource was given up with; every read fails with it.
    int cut_error() const { return gave_up_error_; }
    // Whether a seek was refused for want of ranges since begin_frame().
    void begin_frame() { seek_refused_ = false; }
    bool seek_was_refused() const { return seek_refused_; }
    // Where the bytes that the connection still buffers begin: a demuxer
    // that cannot seek can go back that far.
    int64_t buffered_from() const;

    // Closes the connection of a random-access resource while another
    // reader downloads elsewhere; the next read opens one at its byte.
    void drop_connection();
    // After a read that failed with ERROR while the engine wanted the
    // thread: gives up the connection and runs the engine's work; false
    // when there was none to run, and the failure stands.
    bool give_way(int error);

private:
    static int interrupt_or_yield(void *opaque);
    bool may_yield() const { return first_reader_; }
    int place(int64_t offset, int64_t end);
    void keep_unread();
    int reopen_at(int64_t offset, int64_t end = -1);
    int64_t seek_inner(int64_t target);
    int read_inner(int64_t offset, uint8_t *buf, int size_bytes);
    int settle_failed_read(int64_t offset, int n, uint8_t *buf, int size_bytes);
    bool resumable(int64_t offset) const;
    int resume(int64_t offset, int error, uint8_t *buf, int size_bytes);
    int64_t refuse_seek(int64_t target);
    int64_t ranges_not_given(int64_t target);
    void ask_for_same_resource();
    int check_replies(const ReplyWatch &watch);
    bool in_inner_buffer(int64_t target) const;
    void note_transform(int64_t offset, int size_bytes);

    const std::string url_;
    const bool first_reader_;
    Listener *listener_ = nullptr;
    ProtocolIo inner_;
    bool ranges_ = false;            // the first response said the server gives ranges
    int64_t resource_bytes_ = -1;    // avio_size() of the first protocol context
    int64_t inner_end_ = -1;         // where the request ends short of the resource's end, or -1
    // What the protocol is opened with: the format context's callback, or
    // for a first reader interrupt_or_yield over it.
    AVIOInterruptCB interrupt_{};
    AVIOInterruptCB engine_interrupt_{};  // the format context's
    Dict options_;
    std::chrono::milliseconds resume_limit_{0};
    int64_t announced_bytes_ = -1;
    Validators first_;  // what the first response said of the resource
    bool transformed_ = false;
    int gave_up_error_ = 0;
    bool seek_refused_ = false;
    bool refusal_logged_ = false;
};

}  // namespace soundmill
