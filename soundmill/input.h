// One input of the media layer: FFmpeg's protocol for the resource, the
// AVIOContext of our own over it that the demuxer reads, the unmix plan of a
// mixed MP3 and the auto-download state. soundmill.cpp keeps the one input
// of the layer and offers the C interface over it.
//
// Ownership and locks: see the class and the shared state below.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mix/unmix_plan.h"
#include "soundmill/cache_file.h"
#include "soundmill/http_open.h"
#include "soundmill/http_replies.h"
#include "soundmill/owners.h"
#include "soundmill/pieces.h"
#include "soundmill/range_set.h"
#include "soundmill/resume.h"

namespace soundmill {

// Guards the saving state of g_input and the cache file, and g_input itself
// against anyone but the format context's owner: the engine serialises open,
// reads and close under its own lock, but the crash handler calls
// ffclose_save_http_file() holding nothing.
extern std::mutex g_save_mutex;
extern std::atomic<int> g_saved_complete;  // atomic, no lock
extern std::atomic<int64_t> g_delivered_bytes;  // atomic, no lock: of the current input
// Every byte the current input's readers took from the network or the file,
// counted each time it came; atomic, no lock. Beside g_delivered_bytes it
// tells what came twice (the tests' hook).
extern std::atomic<int64_t> g_received_bytes;

std::string av_error_text(int err);
bool is_local(const char *url);
// The engine's hooks for a first reader's wait (sm_set_read_yield).
void set_read_yield(int (*wanted)(void), void (*serve)(void));

// One input: FFmpeg's protocol, our context over it for the demuxer, the
// unmix plan and the auto-download state. Whatever becomes of the open
// (never tried, failed, opened and closed), the destructor ends it: the cache
// file is finished as ffclose_save_http_file() would, and both I/O contexts
// are freed; the format context that used ours must be gone by then.
//
// An online input whose server announced its size and gives ranges is
// resumed where it failed: the protocol context is replaced by a new one at
// that byte, so the demuxer reads on as if nothing happened. A body that the
// server encoded all the same (FFmpeg inflates it, and its bytes no longer
// match the announced size or offsets) is read straight through as it
// comes: no resume, no seek to where it was not read, no cache file.
//
// Locking: the saving state (cache file, saved ranges, kept probe bytes) is
// guarded by g_save_mutex once the input is published as g_input, and so is
// its destructor; the rest is the format context owner's.
class Input {
public:
    explicit Input(const char *url) : online_(!is_local(url)), url_(url) {}
    // A second reader of PRIMARY's resource, for a demuxer that reads
    // elsewhere in it: the same URL, options and size, and PRIMARY's saving
    // and count of delivered bytes. Its protocol connection opens where it
    // first reads (over the network, at the first byte not held already).
    Input(Input &primary, bool side);
    ~Input() { finish_saving(); }
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    bool online() const { return online_; }
    const std::string &url() const { return url_; }
    // Any byte can be read at any time: a local file, or an online resource
    // of known size whose server gives ranges and sends it as it is.
    bool movable() const { return !transformed_ && ranges_ && (!online_ || announced_bytes_ > 0); }
    // Closes the protocol's connection of a movable online input while
    // another reader downloads elsewhere; the next read that needs the
    // network opens one at its byte.
    void drop_connection() {
        if (!online_ || !movable()) return;
        keep_unread();
        inner_.reset();
    }
    // The input that feeds S, found through its I/O context; null for a
    // context the layer did not open.
    static Input *of(const AVFormatContext *s) { return s != nullptr ? of(s->pb) : nullptr; }
    static Input *of(const AVIOContext *pb) {
        if (pb == nullptr || pb->read_packet != &Input::read_packet) return nullptr;
        return static_cast<const Handle *>(pb->opaque)->input;
    }

    // OPTIONS loses the entries the protocol used, as with avio_open2(); a
    // copy of them all is kept for the reopens.
    int open_protocol(const AVIOInterruptCB *interrupt, AVDictionary **options);
    void plan_unmix();
    // Hands our context to `s` as custom I/O; false when out of memory.
    bool attach_to(AVFormatContext *s);
    // Our context, for a demuxer's nested open (io_open); null when out of
    // memory.
    AVIOContext *context();
    // The protocol options the input was opened with (all of them).
    const AVDictionary *options() const { return options_.get(); }
    // After the demuxer's open: its index puts data behind what an input
    // without ranges can still go back to.
    bool data_out_of_reach(const AVFormatContext *s) const;

    // Whether a seek was refused for want of ranges since begin_frame().
    void begin_frame() { seek_refused_ = false; }
    bool seek_was_refused() const { return seek_refused_; }

    // Caller holds g_save_mutex.
    void start_saving(const char *cache_path);
    // Keeps the bytes of a movable online input in an unnamed file of DIR
    // when there is no cache file: a moved download's range and the bytes
    // before it meet there, so that filling the gap fetches nothing twice.
    // The file goes at finish_saving(); false when none could be made.
    bool start_keeping(const char *dir);
    void finish_saving();
    // A new descriptor for reading the file being saved, or -1.
    int open_saved_file() const;
    // Asks for the bytes [FROM, TO) that are neither held nor asked for
    // already, in about COUNT bounded requests at once (pieces.h), into the
    // file being saved; a reader that comes to one of them waits for it.
    // The number of requests made: 0 for a local file, an input that cannot
    // move, or one without a file that keeps its bytes. No g_save_mutex.
    int fetch_pieces(int64_t from, int64_t to, int count);
    // Ends the pieces still on their way; before the input or its second
    // reader goes, without g_save_mutex.
    void stop_pieces() { pieces_.stop(); }
    // ffopen_save_http_file() comes right after the open or not at all;
    // without it an online track would be kept a second time in memory.
    void stop_keeping_probe() { presave_closed_ = true; }

private:
    // What our I/O context's opaque points to. FFmpeg takes an I/O context's
    // opaque for an object with options (a demuxer's av_opt_get() on its
    // pb searches it as the context's child, as HLS does for the headers to
    // pass on), which begins with its AVClass: a null one says it has none.
    struct Handle {
        const AVClass *no_options = nullptr;
        Input *input;
    };
    static int read_packet(void *opaque, uint8_t *buf, int buf_size);
    static int64_t seek_packet(void *opaque, int64_t offset, int whence);
    int read(uint8_t *buf, int buf_size);
    int read_once(int64_t offset, uint8_t *buf, int buf_size);
    // The protocol's interrupt for the first reader of an online input: the
    // engine's, or its wish that the wait give way (sm_set_read_yield).
    static int interrupt_or_yield(void *opaque);
    bool may_yield() const { return primary_ == nullptr && online_; }
    // After a read that failed while the engine wanted the thread: gives up
    // the connection and runs the engine's work; false when there was none
    // to run, and the failure stands.
    bool yield_to_engine(int error);
    Input &owner() { return primary_ != nullptr ? *primary_ : *this; }
    // How many bytes from OFFSET on the cache file holds; the caller holds
    // g_save_mutex.
    int64_t held_bytes_at(int64_t offset) const {
        if (transformed_ || !cache_.is_open()) return 0;
        return saved_.end_at(offset) - offset;
    }
    bool holds(int64_t offset) {
        if (!online_ || !movable()) return false;
        std::lock_guard<std::mutex> lock(g_save_mutex);
        return held_bytes_at(offset) > 0 || presaved_at(offset) != nullptr || pieces_.pending_at(offset);
    }
    // The probe's bytes kept from OFFSET on (the demuxer's open goes back to
    // them after a look at the end), or null; g_save_mutex held.
    const std::pair<int64_t, std::vector<uint8_t>> *presaved_at(int64_t offset) const {
        if (cache_.is_open()) return nullptr;
        for (const auto &kept : presave_)
            if (offset >= kept.first && offset < kept.first + static_cast<int64_t>(kept.second.size())) return &kept;
        return nullptr;
    }
    int read_held(int64_t offset, uint8_t *buf, int buf_size);
    // Waits while a piece has still to bring OFFSET; true when it is held
    // then.
    bool wait_for_piece(int64_t offset);
    // A piece's stretch: counted and saved as a read of it. g_save_mutex
    // held.
    void keep_piece_bytes(int64_t offset, const uint8_t *data, int size_bytes);
    // Where the next held bytes after OFFSET begin, or -1.
    int64_t held_ahead(int64_t offset);
    int place_inner(int64_t offset);
    // Before the protocol's connection goes or moves: what it has brought
    // and the demuxer has not read yet is kept as if read, so that nothing
    // the server sent is asked for again.
    void keep_unread();
    int reopen_at(int64_t offset, int64_t end = -1);
    int64_t seek_inner(int64_t target);
    int read_inner(int64_t offset, uint8_t *buf, int buf_size);
    int settle_failed_read(int64_t offset, int n, uint8_t *buf, int buf_size);
    bool resumable(int64_t offset) const;
    int resume(int64_t offset, int error, uint8_t *buf, int buf_size);
    int64_t seek(int64_t offset, int whence);
    int64_t size_for_demuxer();
    int64_t refuse_seek(int64_t target);
    int64_t ranges_not_given(int64_t target);
    void ask_for_same_resource();
    int check_replies(const ReplyWatch &watch);
    bool in_inner_buffer(int64_t target) const;
    void note_transform(int64_t offset, int size_bytes);
    void record_read(int64_t offset, const uint8_t *data, int size_bytes);
    void keep_probe_bytes(int64_t offset, const uint8_t *data, int size_bytes);
    void drop_probe_bytes();
    void write_at(int64_t offset, const uint8_t *data, size_t size_bytes);

    Handle handle_{nullptr, this};
    // Declared inner first: ours reads through it, so it goes last.
    ProtocolIo inner_;
    CustomIo outer_;  // handed to the demuxer
    const bool online_;
    const std::string url_;
    Input *const primary_ = nullptr;  // a side reader's; it shares that one's saving
    // Where the demuxer reads next. The protocol context lags behind it
    // while held bytes are read from the cache file, or is not open at all.
    int64_t pos_ = 0;
    bool ranges_ = false;            // the first response said the server gives ranges
    int64_t resource_bytes_ = -1;    // avio_size() of the first protocol context
    int64_t inner_end_ = -1;         // where the protocol's request ends short of the resource's end, or -1
    // A second reader was made for this input: only then do held bytes lie
    // ahead of a reader for long (otherwise the tail read at the open).
    bool moved_ = false;
    bool unmix_ = false;
    tonedeck::UnmixPlan plan_;

    // Resuming.
    // What the protocol is opened with: the format context's callback, or
    // for a first reader online interrupt_or_yield over it.
    AVIOInterruptCB interrupt_{};
    AVIOInterruptCB engine_interrupt_{};  // the format context's
    Dict options_;
    std::chrono::milliseconds resume_limit_{0};
    int64_t announced_bytes_ = -1;  // the size the first response announced, or < 0
    Validators first_;  // what the first response said of the resource
    // The body comes encoded (see above). Written under g_save_mutex, which
    // finish_saving() holds on any thread.
    bool transformed_ = false;
    // The error a resume gave up with; from then on every read fails with it.
    int gave_up_error_ = 0;
    bool seek_refused_ = false;
    bool refusal_logged_ = false;

    // Auto download.
    CacheFile cache_;
    bool saving_asked_ = false;
    RangeSet saved_;
    // What the protocol has delivered of the resource, wherever the demuxer
    // read it; its size is published for the cache percentage.
    RangeSet delivered_;
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> presave_;
    size_t presave_bytes_ = 0;
    bool presave_overflow_ = false;
    // The open is past: saving starts now or never, so nothing more is kept.
    bool presave_closed_ = false;
    // Bounded requests on their way for a reader of this input (the first
    // reader's, as the saving is).
    Pieces pieces_;
};

}  // namespace soundmill
