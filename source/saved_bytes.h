// The saved bytes of an input, the top of every reader's chain: the bytes
// read so far (counted once each, for the cache percentage), the file that
// keeps them at their offsets (the auto-download cache file, or an unnamed
// file that only keeps them for a moved download), the probe's bytes kept
// until the saving starts, and the bounded requests on their way (pieces.h).
// A reader that comes to a byte held already reads it from there, never
// again from the network.
//
// Ownership and lifetime: SavedBytes belongs to an input and is shared by
// its readers (the first and a second one); each reader owns its
// SavedReader, which reads the source below it. Pieces must be stopped
// (stop_pieces(), without g_save_mutex) before the last reader goes.
//
// Locks: g_save_mutex guards SavedBytes (the crash handler finishes a saving
// from any thread, and pieces write from theirs); the methods say whether
// they take it or want it held. g_held_cv is notified under it whenever
// bytes arrive or a piece ends. A local input keeps nothing and only
// counts, on its reader's thread, without the lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "source/cache_file.h"
#include "source/network_source.h"
#include "source/pieces.h"
#include "source/range_set.h"
#include "source/source.h"

namespace soundmill {

extern std::mutex g_save_mutex;
// The layer's current input's (soundmill.h): an input opened beside it (the
// next track, prepared) counts in its own SavedBytes only, until it becomes
// the current one. Each atomic, no lock.
extern std::atomic<int> g_saved_complete;       // of the last saving of a current input
extern std::atomic<int64_t> g_delivered_bytes;  // of the current input
// Every byte the current input's readers took from the network or the file,
// counted each time it came. Beside g_delivered_bytes it tells what came
// twice (the tests' hook).
extern std::atomic<int64_t> g_received_bytes;

// Who hears a current input's radio titles (sm_set_stream_title_listener);
// called on the reading thread. Atomic, no lock.
void set_stream_title_listener(void (*listener)(const char *title));

class SavedBytes {
public:
    // ANNOUNCED_BYTES: the size the first response announced (< 0 for none
    // or a local input).
    // CURRENT: the layer's current input, whose counts the globals above
    // show; else they wait for publish_counts().
    SavedBytes(bool online, int64_t announced_bytes, bool current)
        : online_(online), announced_bytes_(announced_bytes), current_(current) {}
    ~SavedBytes() { finish_saving(); }
    SavedBytes(const SavedBytes &) = delete;
    SavedBytes &operator=(const SavedBytes &) = delete;

    // A reader's bytes, as they came from below; takes g_save_mutex online.
    void record(int64_t offset, const uint8_t *data, int size_bytes);
    // The body comes encoded: nothing of it is kept. Takes g_save_mutex.
    void body_encoded();
    // A second reader was made: only then do held bytes lie ahead of a
    // reader for long. The owner's thread.
    void note_moved() { moved_ = true; }

    // Held bytes from OFFSET into BUF (how many, 0 when none are held or
    // the file cannot give them); *HELD_BYTES: how many are held from there
    // on. Takes g_save_mutex.
    int read_held(int64_t offset, uint8_t *buf, int size_bytes, int64_t *held_bytes);
    // Whether OFFSET is held or on its way. Takes g_save_mutex.
    bool holds(int64_t offset);
    // Where the next bytes held or on their way after OFFSET begin, or -1.
    // Takes g_save_mutex.
    int64_t held_ahead(int64_t offset);
    // Waits while a piece has still to bring OFFSET, or until INTERRUPT
    // trips; true when it is held then. Takes g_save_mutex.
    bool wait_for_piece(int64_t offset, const AVIOInterruptCB &interrupt);
    // Asks for the bytes [FROM, TO) that are neither held, nor asked for,
    // nor COMING (the stretch the reader's own request is bringing), in
    // about COUNT bounded requests at once from SOURCE. The number made.
    // Without g_save_mutex.
    int fetch_pieces(int64_t from, int64_t to, int count, const PieceSource &source,
                     std::pair<int64_t, int64_t> coming);
    void stop_pieces() { pieces_.stop(); }

    // Whether the globals show this input's counts; publish_counts() makes
    // them do so from now on. g_save_mutex held for the second.
    bool current() const { return current_.load(); }
    void publish_counts();

    // g_save_mutex held for the seven below.
    void start_saving(const char *cache_path);
    // Keeps the bytes in an unnamed file of DIR when there is no cache
    // file; false when none could be made.
    bool start_keeping(const char *dir, const std::string &url);
    // Renames a whole cache file onto its path, drops anything else.
    void finish_saving();
    // Drops the saving whatever it holds: an input that was never played
    // leaves nothing at its cache path.
    void discard_saving();
    // Whether a file keeps the bytes.
    bool has_file() const { return !transformed_ && cache_.is_open(); }
    // A new descriptor for reading the file that keeps the bytes, or -1.
    int open_saved_file() const;
    // The open is past: saving starts now or never, so nothing more of the
    // probe is kept.
    void stop_keeping_probe() { presave_closed_ = true; }

private:
    using KeptProbe = std::pair<int64_t, std::vector<uint8_t>>;
    int64_t held_bytes_at(int64_t offset) const {
        if (transformed_ || !cache_.is_open()) return 0;
        return saved_.end_at(offset) - offset;
    }
    const KeptProbe *presaved_at(int64_t offset) const;
    void keep_piece_bytes(int64_t offset, const uint8_t *data, int size_bytes);
    void keep_probe_bytes(int64_t offset, const uint8_t *data, int size_bytes);
    void drop_probe_bytes();
    void write_at(int64_t offset, const uint8_t *data, size_t size_bytes);
    void count_delivered(int64_t offset, int size_bytes);
    void count_received(int size_bytes);

    const bool online_;
    const int64_t announced_bytes_;
    std::atomic<bool> current_;
    std::atomic<int64_t> delivered_bytes_{0};
    std::atomic<int64_t> received_bytes_{0};
    bool moved_ = false;  // the owner's thread
    bool transformed_ = false;
    CacheFile cache_;
    bool saving_asked_ = false;
    RangeSet saved_;
    // What has come of the resource, wherever a reader read it; its size is
    // published for the cache percentage.
    RangeSet delivered_;
    std::vector<KeptProbe> presave_;
    size_t presave_bytes_ = 0;
    bool presave_overflow_ = false;
    bool presave_closed_ = false;
    Pieces pieces_;
};

// One reader's top of the chain: serves held bytes, reads the rest from
// UPSTREAM (asking the network for no byte that is held further on), and
// records what came.
class SavedReader final : public Source, public NetworkSource::Listener {
public:
    // NETWORK: UPSTREAM when it is the network, else null.
    SavedReader(std::shared_ptr<SavedBytes> store, std::unique_ptr<Source> upstream, NetworkSource *network)
        : store_(std::move(store)), upstream_(std::move(upstream)), network_(network) {
        if (network_ != nullptr) network_->set_listener(this);
    }

    int read(int64_t offset, uint8_t *buf, int size_bytes) override;
    int64_t seek(int64_t offset) override;
    int64_t size_bytes() const override { return upstream_->size_bytes(); }
    bool seekable() const override { return upstream_->seekable(); }
    bool random_access() const override { return upstream_->random_access(); }

    // See SavedBytes::fetch_pieces(); 0 unless the network is below.
    int fetch_pieces(int64_t from, int64_t to, int count);

    void unread_bytes(int64_t offset, const uint8_t *data, int size_bytes) override {
        store_->record(offset, data, size_bytes);
    }
    void body_encoded() override { store_->body_encoded(); }
    // Told on to the layer's listener (set_stream_title_listener) while the
    // input is the current one.
    void stream_title(const std::string &title) override;

private:
    // Held bytes are served to a reader of a random-access resource only.
    bool keeps() const { return network_ != nullptr && network_->random_access(); }
    int read_held(int64_t offset, uint8_t *buf, int size_bytes);

    const std::shared_ptr<SavedBytes> store_;
    std::unique_ptr<Source> upstream_;
    NetworkSource *const network_;
};

}  // namespace soundmill
