// The saving side of an input: the bytes it has read, kept in the cache file
// (or the unnamed file that only keeps them), read back from there by a
// reader that comes to them again, and the probe's bytes kept until the
// saving starts. Locks: as input.h says, g_save_mutex for all of it.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/url_text.h"
#include "soundmill/input.h"
#include "soundmill/resume.h"

namespace soundmill {

namespace {

// Held bytes ahead of a reader from which on its connection is not kept.
constexpr int64_t kDropConnectionBytes = 1024 * 1024;

// What is read before saving starts (the probe) is kept so that the cache
// file can begin with it; a probe never needs more than this.
constexpr size_t kMaxPresaveBytes = 32 * 1024 * 1024;

}  // namespace

// Bytes that the cache file holds already are read from it: a demuxer that
// comes back to them (a second reader, or the first after one) costs the
// network nothing. 0 when OFFSET is not held.
int Input::read_held(int64_t offset, uint8_t *buf, int buf_size) {
    if (!online_ || !movable()) return 0;
    Input &o = owner();
    std::unique_lock<std::mutex> lock(g_save_mutex);
    if (const auto *kept = o.presaved_at(offset); kept != nullptr) {
        const size_t from = static_cast<size_t>(offset - kept->first);
        const size_t n = std::min(kept->second.size() - from, static_cast<size_t>(buf_size));
        std::memcpy(buf, kept->second.data() + from, n);
        return static_cast<int>(n);
    }
    const int64_t held_bytes = o.held_bytes_at(offset);
    if (held_bytes <= 0) return 0;
    // A long stretch read here (what a second reader brought): the server
    // would meanwhile go on sending what this reader no longer reads, so its
    // connection goes, and opens again at the byte where the stretch ends.
    const int n = static_cast<int>(std::min<int64_t>(held_bytes, buf_size));
    const bool read = o.cache_.read_at(offset, buf, static_cast<size_t>(n));
    if (held_bytes >= kDropConnectionBytes && inner_ != nullptr) {
        lock.unlock();
        keep_unread();
        inner_.reset();
    }
    return read ? n : 0;
}

void Input::keep_unread() {
    if (inner_ == nullptr || !online_ || !movable()) return;
    const int64_t unread_bytes = inner_->buf_end - inner_->buf_ptr;
    if (unread_bytes > 0) record_read(avio_tell(inner_.get()), inner_->buf_ptr, static_cast<int>(unread_bytes));
}

int64_t Input::held_ahead(int64_t offset) {
    if (!online_ || !movable()) return -1;
    Input &o = owner();
    if (!o.moved_) return -1;
    std::lock_guard<std::mutex> lock(g_save_mutex);
    if (o.transformed_ || !o.cache_.is_open()) return -1;
    const int64_t held = o.saved_.next_begin_after(offset);
    const int64_t asked = o.pieces_.next_pending_after(offset);
    return held < 0 ? asked : asked < 0 ? held : std::min(held, asked);
}

bool Input::wait_for_piece(int64_t offset) {
    if (!online_ || !movable()) return false;
    Input &o = owner();
    std::unique_lock<std::mutex> lock(g_save_mutex);
    while (o.held_bytes_at(offset) <= 0 && o.pieces_.pending_at(offset)) {
        if (soundmill::interrupted(interrupt_)) return false;
        g_held_cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    return o.held_bytes_at(offset) > 0;
}

int Input::fetch_pieces(int64_t from, int64_t to, int count) {
    Input &o = owner();
    if (!online_ || !movable() || count <= 0 || to <= from) return 0;
    std::vector<std::pair<int64_t, int64_t>> gaps;
    int64_t missing_bytes = 0;
    {
        std::lock_guard<std::mutex> lock(g_save_mutex);
        if (o.transformed_ || !o.cache_.is_open()) return 0;
        to = std::min(to, announced_bytes_);
        // The stretches of [from, to) that nobody holds or has asked for.
        for (int64_t at = std::max<int64_t>(0, from); at < to;) {
            if (const int64_t held_end = o.saved_.end_at(at); held_end > at) {
                at = held_end;
                continue;
            }
            if (const int64_t asked_end = o.pieces_.pending_end_at(at); asked_end > at) {
                at = asked_end;
                continue;
            }
            int64_t end = to;
            if (const int64_t held = o.saved_.next_begin_after(at); held > at) end = std::min(end, held);
            if (const int64_t asked = o.pieces_.next_pending_after(at); asked > at) end = std::min(end, asked);
            gaps.emplace_back(at, end);
            missing_bytes += end - at;
            at = end;
        }
    }
    if (missing_bytes <= 0) return 0;
    // About COUNT pieces of one size, none smaller than a few kilobytes.
    constexpr int64_t kMinPieceBytes = 4096;
    const int64_t piece_bytes = std::max(kMinPieceBytes, (missing_bytes + count - 1) / count);
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (const auto &[begin, end] : gaps)
        for (int64_t at = begin; at < end; at += piece_bytes) spans.emplace_back(at, std::min(end, at + piece_bytes));
    const PieceSource source{url_, options_.get(), engine_interrupt_, first_};
    o.pieces_.start(source, spans, [&o](int64_t offset, const uint8_t *data, int size_bytes) {
        o.keep_piece_bytes(offset, data, size_bytes);
    });
    return static_cast<int>(spans.size());
}

void Input::keep_piece_bytes(int64_t offset, const uint8_t *data, int size_bytes) {
    delivered_.add(offset, offset + size_bytes);
    g_delivered_bytes.store(delivered_.covered_bytes());
    g_received_bytes.fetch_add(size_bytes);
    if (cache_.is_open()) write_at(offset, data, static_cast<size_t>(size_bytes));
}

void Input::record_read(int64_t offset, const uint8_t *data, int size_bytes) {
    if (size_bytes <= 0) return;
    // A second reader's bytes are the resource's too: they count and are
    // saved as the first reader's.
    Input &o = owner();
    g_received_bytes.fetch_add(size_bytes);
    if (!online_) {
        o.delivered_.add(offset, offset + size_bytes);
        g_delivered_bytes.store(o.delivered_.covered_bytes());
        return;
    }
    // Pieces (pieces.h) count theirs from their own threads.
    std::lock_guard<std::mutex> lock(g_save_mutex);
    o.delivered_.add(offset, offset + size_bytes);
    g_delivered_bytes.store(o.delivered_.covered_bytes());
    if (o.cache_.is_open()) {
        o.write_at(offset, data, static_cast<size_t>(size_bytes));
    } else if (!o.saving_asked_ && !o.presave_overflow_ && !o.presave_closed_) {
        o.keep_probe_bytes(offset, data, size_bytes);
    }
}

// Caller holds g_save_mutex.
void Input::keep_probe_bytes(int64_t offset, const uint8_t *data, int size_bytes) {
    if (presave_bytes_ + static_cast<size_t>(size_bytes) > kMaxPresaveBytes) {
        presave_overflow_ = true;
        presave_.clear();
        return;
    }
    presave_.emplace_back(offset, std::vector<uint8_t>(data, data + size_bytes));
    presave_bytes_ += static_cast<size_t>(size_bytes);
}

// Caller holds g_save_mutex.
void Input::drop_probe_bytes() {
    presave_.clear();
    presave_.shrink_to_fit();
}

// Caller holds g_save_mutex.
void Input::write_at(int64_t offset, const uint8_t *data, size_t size_bytes) {
    if (cache_.write_at(offset, data, size_bytes)) saved_.add(offset, offset + static_cast<int64_t>(size_bytes));
}

void Input::start_saving(const char *cache_path) {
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

bool Input::start_keeping(const char *dir) {
    if (!online_ || !movable() || cache_.is_open() || saving_asked_) return false;
    saving_asked_ = true;
    saved_.clear();
    if (cache_.open_scratch(dir)) {
        for (const auto &[offset, bytes] : presave_) write_at(offset, bytes.data(), bytes.size());
    } else {
        LOGI("%s cannot keep the bytes of %s (%s): a seek past the download frontier fetches them again", dir,
             tonedeck::url_for_log(url_).c_str(), std::strerror(errno));
    }
    drop_probe_bytes();
    return cache_.is_open();
}

// Reopened through /proc, since the file may have no name of its own.
int Input::open_saved_file() const {
    if (!cache_.is_open()) return -1;
    const std::string self = "/proc/self/fd/" + std::to_string(cache_.fd());
    return open(self.c_str(), O_RDONLY | O_CLOEXEC);
}

// Keeps the cache file only when it holds the whole resource: then it is
// renamed onto its path; otherwise its temporary file goes.
void Input::finish_saving() {
    if (!cache_.is_open()) return;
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

}  // namespace soundmill
