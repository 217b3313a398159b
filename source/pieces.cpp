#include "source/pieces.h"

#include <algorithm>
#include <mutex>

#include "common/log.h"
#include "source/saved_bytes.h"
#include "source/resume.h"

namespace soundmill {

std::condition_variable g_held_cv;

void Pieces::start(const PieceSource &source, const std::vector<std::pair<int64_t, int64_t>> &spans, Sink sink) {
    std::vector<Piece *> added;
    // Pieces that have ended have nothing more to bring. Their requests go
    // after the lock: a request's end waits for the client thread, which
    // may be waiting for the lock to hand over another piece's bytes.
    std::vector<std::unique_ptr<Piece>> ended;
    {
        std::lock_guard<std::mutex> lock(g_save_mutex);
        for (auto &p : pieces_)
            if (p->ended) ended.push_back(std::move(p));
        std::erase_if(pieces_, [](const std::unique_ptr<Piece> &p) { return p == nullptr; });
        sink_ = std::move(sink);
        for (const auto &[begin, end] : spans) {
            if (end <= begin) continue;
            auto piece = std::make_unique<Piece>();
            piece->owner = this;
            piece->begin = begin;
            piece->end = end;
            piece->next = begin;
            piece->first = source.first;
            added.push_back(piece.get());
            pieces_.push_back(std::move(piece));
        }
    }
    ended.clear();
    // Started without the lock: a request that fails at once tells its
    // piece so from here, taking the lock.
    for (Piece *piece : added) {
        HttpRequestOptions o = source.base;
        o.range_start = piece->begin;
        o.range_end = piece->end - 1;
        o.if_range = source.first.if_range();
        piece->request = std::make_unique<HttpRequest>(std::move(o), piece);
    }
}

void Pieces::stop() {
    if (pieces_.empty()) return;
    // Each request's destructor removes its transfer and waits for a call of
    // its piece on the way; none comes after it.
    for (auto &piece : pieces_) piece->request.reset();
    std::lock_guard<std::mutex> lock(g_save_mutex);
    pieces_.clear();
    g_held_cv.notify_all();
}

// The piece's bytes, from the byte asked for, of the resource the download
// began with; anything else ends it, and the reader asks for those bytes
// itself.
bool Pieces::Piece::reply(const HttpRequest::Reply &r) {
    if (r.status != 206 || r.range_first != begin) {
        LOGD("a piece at byte %lld was answered with status %d from byte %lld", static_cast<long long>(begin), r.status,
             static_cast<long long>(r.range_first));
        return false;
    }
    if (first.changed_in(r)) {
        LOGW("a piece at byte %lld: the resource has changed since the download began", static_cast<long long>(begin));
        return false;
    }
    return true;
}

bool Pieces::Piece::body(const uint8_t *data, size_t size_bytes) {
    std::lock_guard<std::mutex> lock(g_save_mutex);
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(size_bytes), end - next);
    if (n > 0) {
        owner->sink_(next, data, static_cast<int>(n));
        next += n;
    }
    g_held_cv.notify_all();
    // A server that sends past the piece's end: the rest is not asked for.
    return n == static_cast<int64_t>(size_bytes);
}

void Pieces::Piece::done(int result) {
    std::lock_guard<std::mutex> lock(g_save_mutex);
    // The reader asks for what a piece did not bring (it waits no longer).
    if (next < end)
        LOGD("a piece of %lld bytes ended at byte %lld: %s", static_cast<long long>(end - begin),
             static_cast<long long>(next), result < 0 ? av_error_text(result).c_str() : "its body ended");
    ended = true;
    g_held_cv.notify_all();
}

int64_t Pieces::pending_end_at(int64_t offset) const {
    for (const auto &p : pieces_)
        if (!p->ended && offset >= p->next && offset < p->end) return p->end;
    return -1;
}

int64_t Pieces::next_pending_after(int64_t offset) const {
    int64_t next = -1;
    for (const auto &p : pieces_) {
        if (p->ended || p->end <= offset) continue;
        const int64_t from = std::max(p->next, offset + 1);
        if (next < 0 || from < next) next = from;
    }
    return next;
}

}  // namespace soundmill
