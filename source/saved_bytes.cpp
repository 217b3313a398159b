#include "source/saved_bytes.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/log.h"
#include "common/url_text.h"
#include "source/resume.h"

namespace soundmill {

std::mutex g_save_mutex;
std::atomic<int> g_saved_complete{0};
std::atomic<int64_t> g_delivered_bytes{0};
std::atomic<int64_t> g_received_bytes{0};

namespace {

// Held bytes ahead of a reader from which on its connection is not kept.
constexpr int64_t kDropConnectionBytes = 1024 * 1024;

// What is read before saving starts (the probe) is kept so that the cache
// file can begin with it; a probe never needs more than this.
constexpr size_t kMaxPresaveBytes = 32 * 1024 * 1024;

// Pieces are never smaller than this: a request costs a round trip.
constexpr int64_t kMinPieceBytes = 4096;
// Over HTTP/1.1, a stretch comes in at most this many pieces: the
// connections a track keeps idle (the one of its open's look at the end,
// the one made ahead). More would each make a connection of their own, whose
// handshake costs more than their share of the bytes takes.
constexpr int kUnmultiplexedPieces = 2;

}  // namespace

// --- SavedReader ----------------------------------------------------------

namespace {
std::atomic<void (*)(const char *)> g_title_listener{nullptr};  // atomic, no lock
}  // namespace

void set_stream_title_listener(void (*listener)(const char *title)) { g_title_listener.store(listener); }

void SavedReader::stream_title(const std::string &title) {
    if (!store_->current()) return;
    if (auto *listener = g_title_listener.load(); listener != nullptr) listener(title.c_str());
}

int SavedReader::read(int64_t offset, uint8_t *buf, int size_bytes) {
    int n = read_held(offset, buf, size_bytes);
    if (n == 0 && keeps() && store_->wait_for_piece(offset, network_->interrupt()))
        n = read_held(offset, buf, size_bytes);
    if (n > 0) return n;
    n = network_ != nullptr ? network_->read_before(offset, buf, size_bytes, keeps() ? store_->held_ahead(offset) : -1)
                            : upstream_->read(offset, buf, size_bytes);
    if (n > 0) store_->record(offset, buf, n);
    return n;
}

// Bytes held already are read from the file that keeps them: a demuxer that
// comes back to them (a second reader, or the first after one) costs the
// network nothing. 0 when OFFSET is not held.
int SavedReader::read_held(int64_t offset, uint8_t *buf, int size_bytes) {
    if (!keeps()) return 0;
    int64_t held_bytes = 0;
    const int n = store_->read_held(offset, buf, size_bytes, &held_bytes);
    // A long stretch read here (what a second reader brought): the server
    // would meanwhile go on sending what this reader no longer reads, so its
    // connection goes, and opens again at the byte where the stretch ends.
    if (held_bytes >= kDropConnectionBytes) network_->drop_connection();
    return n;
}

int64_t SavedReader::seek(int64_t offset) {
    // Nothing to ask the server for where the bytes are held, and before
    // held bytes the read asks for a bounded range: a request made here
    // would be replaced unread, a round trip for nothing.
    if (keeps() && (store_->holds(offset) || store_->held_ahead(offset) > offset)) {
        const int64_t size = upstream_->size_bytes();
        if (offset < 0 || (size >= 0 && offset > size)) return AVERROR(EINVAL);
        return offset;
    }
    return upstream_->seek(offset);
}

int SavedReader::fetch_pieces(int64_t from, int64_t to, int count) {
    if (!keeps() || count <= 0) return 0;
    if (to <= from) return 0;
    return store_->fetch_pieces(from, to, count, network_->piece_source(), network_->coming());
}

// --- SavedBytes -----------------------------------------------------------

void SavedBytes::count_delivered(int64_t offset, int size_bytes) {
    delivered_.add(offset, offset + size_bytes);
    delivered_bytes_.store(delivered_.covered_bytes());
    if (current_.load()) g_delivered_bytes.store(delivered_.covered_bytes());
}

void SavedBytes::count_received(int size_bytes) {
    received_bytes_.fetch_add(size_bytes);
    if (current_.load()) g_received_bytes.fetch_add(size_bytes);
}

void SavedBytes::publish_counts() {
    current_.store(true);
    g_delivered_bytes.store(delivered_bytes_.load());
    g_received_bytes.store(received_bytes_.load());
}

void SavedBytes::record(int64_t offset, const uint8_t *data, int size_bytes) {
    if (size_bytes <= 0) return;
    count_received(size_bytes);
    if (!online_) {
        count_delivered(offset, size_bytes);
        return;
    }
    // Pieces count theirs from their own threads.
    std::lock_guard<std::mutex> lock(g_save_mutex);
    count_delivered(offset, size_bytes);
    if (cache_.is_open()) {
        write_at(offset, data, static_cast<size_t>(size_bytes));
    } else if (!saving_asked_ && !presave_overflow_ && !presave_closed_) {
        keep_probe_bytes(offset, data, size_bytes);
    }
}

void SavedBytes::body_encoded() {
    std::lock_guard<std::mutex> lock(g_save_mutex);
    transformed_ = true;
    cache_.discard();
}

const SavedBytes::KeptProbe *SavedBytes::presaved_at(int64_t offset) const {
    if (cache_.is_open()) return nullptr;
    for (const auto &kept : presave_)
        if (offset >= kept.first && offset < kept.first + static_cast<int64_t>(kept.second.size())) return &kept;
    return nullptr;
}

int SavedBytes::read_held(int64_t offset, uint8_t *buf, int size_bytes, int64_t *held_bytes) {
    std::lock_guard<std::mutex> lock(g_save_mutex);
    *held_bytes = 0;
    // The probe's bytes: the demuxer's open goes back to them after a look
    // at the end.
    if (const KeptProbe *kept = presaved_at(offset); kept != nullptr) {
        const size_t from = static_cast<size_t>(offset - kept->first);
        const size_t n = std::min(kept->second.size() - from, static_cast<size_t>(size_bytes));
        std::memcpy(buf, kept->second.data() + from, n);
        return static_cast<int>(n);
    }
    *held_bytes = held_bytes_at(offset);
    if (*held_bytes <= 0) return 0;
    const int n = static_cast<int>(std::min<int64_t>(*held_bytes, size_bytes));
    return cache_.read_at(offset, buf, static_cast<size_t>(n)) ? n : 0;
}

bool SavedBytes::holds(int64_t offset) {
    std::lock_guard<std::mutex> lock(g_save_mutex);
    return held_bytes_at(offset) > 0 || presaved_at(offset) != nullptr || pieces_.pending_at(offset);
}

int64_t SavedBytes::held_ahead(int64_t offset) {
    if (!moved_) return -1;
    std::lock_guard<std::mutex> lock(g_save_mutex);
    if (transformed_ || !cache_.is_open()) return -1;
    const int64_t held = saved_.next_begin_after(offset);
    const int64_t asked = pieces_.next_pending_after(offset);
    return held < 0 ? asked : asked < 0 ? held : std::min(held, asked);
}

bool SavedBytes::wait_for_piece(int64_t offset, const AVIOInterruptCB &interrupt) {
    std::unique_lock<std::mutex> lock(g_save_mutex);
    while (held_bytes_at(offset) <= 0 && pieces_.pending_at(offset)) {
        if (soundmill::interrupted(interrupt)) return false;
        g_held_cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    return held_bytes_at(offset) > 0;
}

int SavedBytes::fetch_pieces(int64_t from, int64_t to, int count, const PieceSource &source,
                             std::pair<int64_t, int64_t> coming) {
    std::vector<std::pair<int64_t, int64_t>> gaps;
    int64_t missing_bytes = 0;
    {
        std::lock_guard<std::mutex> lock(g_save_mutex);
        if (transformed_ || !cache_.is_open()) return 0;
        to = std::min(to, announced_bytes_);
        // The stretches of [from, to) that nobody holds or has asked for.
        for (int64_t at = std::max<int64_t>(0, from); at < to;) {
            if (const int64_t held_end = saved_.end_at(at); held_end > at) {
                at = held_end;
                continue;
            }
            if (const int64_t asked_end = pieces_.pending_end_at(at); asked_end > at) {
                at = asked_end;
                continue;
            }
            // The reader's own request brings these.
            if (at >= coming.first && at < coming.second) {
                at = coming.second;
                continue;
            }
            int64_t end = to;
            if (const int64_t held = saved_.next_begin_after(at); held > at) end = std::min(end, held);
            if (const int64_t asked = pieces_.next_pending_after(at); asked > at) end = std::min(end, asked);
            if (coming.first > at) end = std::min(end, coming.first);
            gaps.emplace_back(at, end);
            missing_bytes += end - at;
            at = end;
        }
    }
    if (missing_bytes <= 0) return 0;
    if (!source.multiplexed) count = std::min(count, kUnmultiplexedPieces);
    // About COUNT pieces of one size.
    const int64_t piece_bytes = std::max(kMinPieceBytes, (missing_bytes + count - 1) / count);
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (const auto &[begin, end] : gaps)
        for (int64_t at = begin; at < end; at += piece_bytes) spans.emplace_back(at, std::min(end, at + piece_bytes));
    pieces_.start(source, spans, [this](int64_t offset, const uint8_t *data, int size_bytes) {
        keep_piece_bytes(offset, data, size_bytes);
    });
    return static_cast<int>(spans.size());
}

// A piece's stretch: counted and saved as a read of it. g_save_mutex held.
void SavedBytes::keep_piece_bytes(int64_t offset, const uint8_t *data, int size_bytes) {
    count_delivered(offset, size_bytes);
    count_received(size_bytes);
    if (cache_.is_open()) write_at(offset, data, static_cast<size_t>(size_bytes));
}

// g_save_mutex held.
void SavedBytes::keep_probe_bytes(int64_t offset, const uint8_t *data, int size_bytes) {
    if (presave_bytes_ + static_cast<size_t>(size_bytes) > kMaxPresaveBytes) {
        presave_overflow_ = true;
        presave_.clear();
        return;
    }
    presave_.emplace_back(offset, std::vector<uint8_t>(data, data + size_bytes));
    presave_bytes_ += static_cast<size_t>(size_bytes);
}

// g_save_mutex held.
void SavedBytes::drop_probe_bytes() {
    presave_.clear();
    presave_.shrink_to_fit();
}

// g_save_mutex held.
void SavedBytes::write_at(int64_t offset, const uint8_t *data, size_t size_bytes) {
    if (cache_.write_at(offset, data, size_bytes)) saved_.add(offset, offset + static_cast<int64_t>(size_bytes));
}

void SavedBytes::start_saving(const char *cache_path) {
    if (!online_) return;
    if (cache_.is_open()) finish_saving();
    saving_asked_ = true;
    saved_.clear();
    if (transformed_) {
        LOGW("not saving to %s: the server encodes the track", cache_path);
    } else if (cache_.open(cache_path)) {
        if (presave_overflow_) LOGW("probe too large to keep; cache file will be incomplete");
        for (const auto &[offset, bytes] : presave_) write_at(offset, bytes.data(), bytes.size());
    }
    drop_probe_bytes();
}

bool SavedBytes::start_keeping(const char *dir, const std::string &url) {
    if (!online_ || cache_.is_open() || saving_asked_) return false;
    saving_asked_ = true;
    saved_.clear();
    if (cache_.open_scratch(dir)) {
        for (const auto &[offset, bytes] : presave_) write_at(offset, bytes.data(), bytes.size());
    } else {
        LOGI("%s cannot keep the bytes of %s (%s): a seek past the download frontier fetches them again", dir,
             tonedeck::url_for_log(url).c_str(), std::strerror(errno));
    }
    drop_probe_bytes();
    return cache_.is_open();
}

// Reopened through /proc, since the file may have no name of its own.
int SavedBytes::open_saved_file() const {
    if (!cache_.is_open()) return -1;
    const std::string self = "/proc/self/fd/" + std::to_string(cache_.fd());
    return open(self.c_str(), O_RDONLY | O_CLOEXEC);
}

// Keeps the cache file only when it holds the whole resource: then it is
// renamed onto its path; otherwise its temporary file goes.
void SavedBytes::finish_saving() {
    if (!cache_.is_open()) return;
    if (!current_.load()) {
        discard_saving();
        return;
    }
    if (cache_.is_scratch()) {
        cache_.discard();
        g_saved_complete.store(0);
        return;
    }
    const int64_t size = announced_bytes_;
    const bool complete = !transformed_ && size > 0 && saved_.covers(0, size) && cache_.commit(size);
    if (!complete) {
        cache_.discard();
        LOGW("auto download incomplete, cache file removed: %s", cache_.path().c_str());
    }
    g_saved_complete.store(complete ? 1 : 0);
}

void SavedBytes::discard_saving() {
    if (cache_.is_open()) cache_.discard();
}

}  // namespace soundmill
