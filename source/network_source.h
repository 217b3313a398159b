// An online resource over the process's HTTP client (http_client.h): the
// bottom of an online input's chain. Its first request learns the size, the
// validators and whether the server gives ranges; every later request (a
// seek, a resume, a bounded request before held bytes) asks for a range of
// that very resource (resume.h) over a kept connection where there is one.
//
// A first reader's request left for a read elsewhere (the demuxer looks at
// the end of the file, and comes back) is parked rather than dropped: held,
// so that it takes no more bandwidth, it keeps what it brought, and a read
// where it stands takes it up again, so that the way back costs no request.
// One request is parked at most.
//
// A resource whose server announced its size and gives ranges is resumed
// where it failed: a new request at that byte, so the reader above reads on
// as if nothing happened. Past the limit of the resume the source is cut for
// good (cut_error()). A body that the server encodes although asked for
// identity (the client inflates it, and its bytes no longer match the
// announced size or offsets) is read straight through as it comes: no
// resume, no seek, nothing kept.
//
// The first reader of an input may give way while it waits for the network
// (sm_set_read_yield): its requests' interrupt also asks the engine whether
// it has other work for the thread, and give_way() then drops the request
// and runs that work; the read is made again at the same byte.
//
// Threads: the reader's (source.h). The listener is called on that thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "formats/icy.h"
#include "source/http_client.h"
#include "source/pieces.h"
#include "source/resume.h"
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
        // A radio stream's metadata named a title (UTF-8).
        virtual void stream_title(const std::string &title) = 0;
    };

    explicit NetworkSource(std::string url) : url_(std::move(url)), first_reader_(true) {}
    // A second reader of the resource that PRIMARY reads: the same URL,
    // options, validators and size. Its request goes out at its first read.
    NetworkSource(const NetworkSource &primary, bool);

    void set_listener(Listener *listener) { listener_ = listener; }
    // Frugal: every request of a random-access resource asks for a bounded
    // stretch (kFrugalRequestBytes), so that no more than the reader reads
    // is on its way: a next track prepared while the playing one
    // downloads. Set before open(), cleared when it may take the bandwidth.
    void set_frugal(bool frugal) { frugal_ = frugal; }

    // The first request, with the options of an input (FFmpeg's names,
    // request_options_of()). 0 or a negative AVERROR.
    int open(const AVIOInterruptCB &interrupt, const AVDictionary *options);

    int read(int64_t offset, uint8_t *buf, int size_bytes) override { return read_before(offset, buf, size_bytes, -1); }
    // A read whose request, if one has to be made, asks for no byte from
    // END on (bytes held there already); END < 0 for none.
    int read_before(int64_t offset, uint8_t *buf, int size_bytes, int64_t end);
    int64_t seek(int64_t offset) override;
    int64_t size_bytes() const override { return announced_bytes_; }
    bool seekable() const override { return ranges_ && !encoded_; }
    bool random_access() const override { return !encoded_ && ranges_ && announced_bytes_ > 0; }

    // The size the first response announced, or < 0.
    int64_t announced_bytes() const { return announced_bytes_; }
    // A radio stream (no size, and the server speaks ICY): it has no end,
    // and a dropped connection is taken up at the live point.
    bool live() const { return live_; }
    const std::string &station_name() const { return station_name_; }
    const std::string &station_genre() const { return station_genre_; }
    // What a bounded request of another reader needs to fetch bytes of the
    // resource (pieces.h).
    PieceSource piece_source() const { return PieceSource{base_, engine_interrupt_, first_, http_version_ >= 20}; }
    // What the reader's waits ask whether to give up: the format context's
    // interrupt, and for a first reader the engine's wish for the thread.
    const AVIOInterruptCB &interrupt() const { return interrupt_; }
    // The error the resource was given up with; every read fails with it.
    int cut_error() const { return gave_up_error_; }
    // Whether a seek was refused for want of ranges since begin_frame().
    void begin_frame() { seek_refused_ = false; }
    // The demuxer's open is over (its first frame is read): its requests
    // have been made, and a connection is made ahead for the next track's.
    void opened();
    bool seek_was_refused() const { return seek_refused_; }
    // The stretch that the request in flight is bringing, from where it
    // stands to the end of its range (or of the resource); empty (-1, -1)
    // without one.
    std::pair<int64_t, int64_t> coming() const {
        if (current_.request == nullptr || current_.spent()) return {-1, -1};
        return {current_.at, current_.end >= 0 ? current_.end : announced_bytes_};
    }
    // Where the bytes of the request in flight begin (nothing before them
    // is kept here), or -1 without one.
    int64_t buffered_from() const { return current_.request != nullptr ? current_.at : -1; }

    // Ends the request of a random-access resource while another reader
    // downloads elsewhere; the next read makes one at its byte.
    void drop_connection();
    // After a read that failed with ERROR while the engine wanted the
    // thread: gives up the request and runs the engine's work; false when
    // there was none to run, and the failure stands.
    bool give_way(int error);

private:
    // The client fails a silent server at its limit; this only bounds a
    // wait for a reply should it not.
    static constexpr std::chrono::milliseconds kReplyMargin{5000};
    // Asks a radio server for its titles among the audio.
    static constexpr const char *kIcyMetadata = "Icy-MetaData: 1";
    static int interrupt_or_yield(void *opaque);
    bool may_yield() const { return first_reader_; }
    // A request and where it stands.
    struct Flight {
        std::unique_ptr<HttpRequest> request;
        int64_t at = 0;     // the byte of the resource it gives next
        int64_t end = -1;   // where it ends short of the resource's end, or -1
        bool spent() const { return end >= 0 && at >= end; }
    };
    int place(int64_t offset, int64_t end);
    bool serves(Flight &flight, int64_t offset, int64_t end);
    void park();
    bool skip_buffered(Flight &flight, int64_t offset);
    void keep_unread(Flight &flight);
    void end_request(Flight &flight);
    int request_at(int64_t offset, int64_t end, bool resuming);
    int read_request(uint8_t *buf, int size_bytes);
    int settle_failed_read(int64_t offset, int n, int64_t end, uint8_t *buf, int size_bytes);
    bool resumable(int64_t offset) const;
    int resume(int64_t offset, int64_t end, int error, uint8_t *buf, int size_bytes);
    int reconnect(int error, uint8_t *buf, int size_bytes);
    void follow_icy(const HttpRequest::Reply &reply);
    int64_t skip_forward(int64_t target);
    int64_t refuse_seek(int64_t target);
    int64_t ranges_not_given(int64_t target);
    void note_encoded();

    const std::string url_;
    const bool first_reader_;
    Listener *listener_ = nullptr;
    HttpRequestOptions base_;  // what every request asks, If-Range included after the first
    Flight current_;  // what reads read
    Flight parked_;   // a request left for a read elsewhere, for the way back
    bool ranges_ = false;        // the first response said the server gives ranges
    // What the requests wait with: the format context's callback, or for a
    // first reader interrupt_or_yield over it.
    AVIOInterruptCB interrupt_{};
    AVIOInterruptCB engine_interrupt_{};  // the format context's
    std::chrono::milliseconds resume_limit_{0};
    int64_t announced_bytes_ = -1;
    int http_version_ = 0;  // the first reply's
    Validators first_;  // what the first response said of the resource
    bool encoded_ = false;
    bool encoded_told_ = false;
    // The metadata blocks of the response read now, when it has them.
    std::unique_ptr<tonedeck::formats::icy::IcyStream> icy_;
    bool live_ = false;
    bool frugal_ = false;
    std::string station_name_;
    std::string station_genre_;
    int gave_up_error_ = 0;
    bool seek_refused_ = false;
    bool refusal_logged_ = false;
    // A first reader over HTTP/1.1, whose open has not ended yet.
    bool warm_wanted_ = false;
    bool opened_ = false;
    // The end of the resource, asked for beside the first request where the
    // opens of tracks of its kind read there; at < 0 until its reply is
    // checked.
    Flight tail_;
    std::string kind_;
    std::chrono::milliseconds first_reply_time_{0};  // how long the first request took to its reply
    // The lowest byte of the resource's second half that the open jumped to.
    int64_t lowest_end_read_ = -1;
    bool take_tail(int64_t offset, int64_t end);
    bool keep_through(Flight &flight, int64_t offset, const AVIOInterruptCB *interrupt);
};

}  // namespace soundmill
