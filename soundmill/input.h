// One reader of an input, as FFmpeg sees it: the AVIOContext of our own that
// a demuxer reads (custom I/O), over the chain of sources the reader owns
// (source/source.h): the saved bytes on top, the unmixing of a mixed MP3,
// the file or the network at the bottom. soundmill.cpp keeps the layer's
// current input (its first reader and a second one) and offers the C
// interface over them; nested opens (an HLS playlist's segments) are readers
// of their own, owned by their I/O context.
//
// Ownership and lifetime: a reader owns its chain and its I/O context; a
// second reader shares the first's saved bytes, and goes before it. The
// format context that used the I/O context must be gone before the reader.
//
// Locks: the reader is used by the thread that owns its format context;
// what it saves is guarded by g_save_mutex (source/saved_bytes.h), which the
// saving calls below want held.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <memory>
#include <string>

#include "mix/unmix_plan.h"
#include "source/file_source.h"
#include "source/network_source.h"
#include "source/owners.h"
#include "source/saved_bytes.h"

namespace soundmill {

bool is_local(const char *url);

class Input {
public:
    // CURRENT: the layer's current input, whose counts the layer's globals
    // show; an input opened beside it (a next track) counts on its own
    // until publish() (SavedBytes::publish_counts).
    explicit Input(const char *url, bool current = true);
    // A second reader of PRIMARY's resource, for a demuxer that reads
    // elsewhere in it: the same URL, options and size, and PRIMARY's saved
    // bytes. Its connection opens where it first reads (over the network,
    // at the first byte not held already).
    Input(Input &primary, bool side);
    ~Input();
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    // Opens the bottom of the chain (its first request, or the file) and
    // builds the rest over it; UNMIX serves a local file as the original of
    // a mixed MP3. OPTIONS loses the entries the protocol used, as with
    // avio_open2(). 0 or a negative AVERROR.
    int open(const AVIOInterruptCB *interrupt, AVDictionary **options, bool unmix);

    bool online() const { return online_; }
    bool current() const { return store_ != nullptr ? store_->current() : current_; }
    // Becomes the current input; g_save_mutex held.
    void publish() {
        current_ = true;
        spend();
        if (store_ != nullptr) store_->publish_counts();
    }
    // A next input's reads ask for no more than they read until this.
    void spend() {
        if (network_ != nullptr) network_->set_frugal(false);
    }
    const std::string &url() const { return url_; }
    // Any byte can be read at any time (source.h).
    bool movable() const { return reader_ != nullptr && reader_->random_access(); }
    int64_t size_bytes() const { return reader_ != nullptr ? reader_->size_bytes() : -1; }
    // A radio stream, and what its server says of the station.
    bool live() const { return network_ != nullptr && network_->live(); }
    const char *station_name() const { return network_ != nullptr ? network_->station_name().c_str() : ""; }
    const char *station_genre() const { return network_ != nullptr ? network_->station_genre().c_str() : ""; }
    // A file keeps the bytes read (a cache file, or one that only keeps
    // them); g_save_mutex held.
    bool keeps_bytes() const { return store_ != nullptr && store_->has_file(); }
    void drop_connection() {
        if (network_ != nullptr) network_->drop_connection();
    }
    // Our context at POS for a read far from where it reads (sm_seek_anew).
    int64_t seek_anew(int64_t pos);
    // The reader that feeds S, found through its I/O context; null for a
    // context the layer did not open.
    static Input *of(const AVFormatContext *s) { return s != nullptr ? of(s->pb) : nullptr; }
    static Input *of(const AVIOContext *pb) {
        if (pb == nullptr || pb->read_packet != &Input::read_packet) return nullptr;
        return static_cast<const Handle *>(pb->opaque)->input;
    }

    // Hands our context to `s` as custom I/O; false when out of memory.
    bool attach_to(AVFormatContext *s);
    // Our context, for a demuxer's nested open (io_open); null when out of
    // memory.
    AVIOContext *context();
    // The options the input was opened with, as they were given.
    const AVDictionary *options() const { return options_.get(); }
    // After the demuxer's open: its index puts data behind what an input
    // without ranges can still go back to.
    bool data_out_of_reach(const AVFormatContext *s) const;

    // Whether a seek was refused for want of ranges since begin_frame().
    void begin_frame() {
        if (network_ != nullptr) network_->begin_frame();
        if (file_ != nullptr) file_->begin_frame();
    }
    // Whether a read was given up at the interrupt (then every later read
    // fails too).
    bool read_interrupted() const { return stopped_; }
    // A frame is read through the demuxer: its open is over.
    void frame_read() {
        if (frames_read_) return;
        frames_read_ = true;
        if (network_ != nullptr) network_->opened();
    }
    bool seek_was_refused() const {
        return (network_ != nullptr && network_->seek_was_refused()) || (file_ != nullptr && file_->seek_was_refused());
    }

    // g_save_mutex held for the five below; see SavedBytes.
    void start_saving(const char *cache_path) {
        if (online_ && store_ != nullptr) store_->start_saving(cache_path);
    }
    bool start_keeping(const char *dir) { return movable() && online_ && store_->start_keeping(dir, url_); }
    void finish_saving() {
        if (store_ != nullptr) store_->finish_saving();
    }
    void discard_saving() {
        if (store_ != nullptr) store_->discard_saving();
    }
    int open_saved_file() const { return store_ != nullptr ? store_->open_saved_file() : -1; }
    void stop_keeping_probe() {
        if (store_ != nullptr) store_->stop_keeping_probe();
    }
    // Bounded requests ahead of a reader (SavedBytes::fetch_pieces); no
    // g_save_mutex.
    int fetch_pieces(int64_t from, int64_t to, int count) {
        return reader_ != nullptr ? reader_->fetch_pieces(from, to, count) : 0;
    }
    // Ends the pieces still on their way; before the input goes, without
    // g_save_mutex.
    void stop_pieces() {
        if (store_ != nullptr) store_->stop_pieces();
    }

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
    int64_t seek(int64_t offset, int whence);
    // A server that turned out to give no ranges, or to encode the body,
    // makes our context one that cannot seek.
    void follow_seekable();

    Handle handle_{nullptr, this};
    const bool online_;
    bool current_;
    const std::string url_;
    Dict options_;
    // A read was given up at the interrupt: the engine has given this
    // input's I/O up for good (a stop, a close), and every read fails.
    bool stopped_ = false;
    bool frames_read_ = false;
    std::shared_ptr<SavedBytes> store_;
    // Declared before our context: that reads through it, so it goes last.
    std::unique_ptr<SavedReader> reader_;
    NetworkSource *network_ = nullptr;  // the bottom of reader_'s chain, when online
    FileSource *file_ = nullptr;        // or when local
    std::shared_ptr<const tonedeck::UnmixPlan> plan_;  // a mixed MP3's, shared with a second reader
    CustomIo outer_;                    // handed to the demuxer
    // Where the demuxer reads next.
    int64_t pos_ = 0;
};

}  // namespace soundmill
