#include "source/pieces.h"

#include <algorithm>
#include <mutex>

#include "common/log.h"
#include "source/saved_bytes.h"
#include "source/resume.h"

namespace soundmill {

std::condition_variable g_held_cv;

int Pieces::interrupt_callback(void *opaque) {
    const auto *request = static_cast<const Request *>(opaque);
    return request->stopping->load() || interrupted(request->input_interrupt) ? 1 : 0;
}

void Pieces::start(const PieceSource &source, const std::vector<std::pair<int64_t, int64_t>> &spans, Sink sink) {
    std::vector<std::pair<size_t, int64_t>> indices;  // and each piece's end
    {
        std::lock_guard<std::mutex> lock(g_save_mutex);
        // A piece that has ended has left its thread, or is about to.
        for (auto &[index, thread] : threads_)
            if (pieces_[index].done) thread.join();
        std::erase_if(threads_, [](const auto &entry) { return !entry.second.joinable(); });
        sink_ = std::move(sink);
        for (const auto &[begin, end] : spans) {
            if (end <= begin) continue;
            pieces_.push_back(Piece{begin, end, begin, false});
            indices.emplace_back(pieces_.size() - 1, end);
        }
    }
    for (const auto &[index, end] : indices) {
        Request request;
        request.base = source.base;
        request.end = end;
        request.first = source.first;
        request.input_interrupt = source.interrupt;
        request.stopping = &stopping_;
        try {
            threads_.emplace_back(index, std::thread(&Pieces::run, this, index, std::move(request)));
        } catch (const std::system_error &) {
            // No thread: the reader asks for the piece's bytes itself.
            std::lock_guard<std::mutex> lock(g_save_mutex);
            pieces_[index].done = true;
        }
    }
}

void Pieces::stop() {
    if (threads_.empty()) return;
    stopping_.store(true);
    for (auto &[index, thread] : threads_) thread.join();
    threads_.clear();
    stopping_.store(false);
    std::lock_guard<std::mutex> lock(g_save_mutex);
    pieces_.clear();
    g_held_cv.notify_all();
}

void Pieces::run(size_t index, Request request) {
    int64_t begin = 0, end = 0;
    {
        std::lock_guard<std::mutex> lock(g_save_mutex);
        begin = pieces_[index].begin;
        end = pieces_[index].end;
    }
    int64_t at = begin;
    const AVIOInterruptCB interrupt{&Pieces::interrupt_callback, &request};
    std::unique_ptr<HttpRequest> io;
    HttpRequest::Reply reply;
    int error = request_range(request.base, at, request.end, request.first, interrupt, &reply, &io);
    uint8_t buf[16384];
    while (error >= 0 && at < end) {
        const int n = io->read(buf, static_cast<int>(std::min<int64_t>(sizeof buf, end - at)), &interrupt);
        if (n <= 0) {
            error = n < 0 ? n : AVERROR_EOF;
            break;
        }
        std::lock_guard<std::mutex> lock(g_save_mutex);
        sink_(at, buf, n);
        at += n;
        pieces_[index].next = at;
        g_held_cv.notify_all();
    }
    // The reader asks for what a piece did not bring (it waits no longer).
    if (error < 0 && error != AVERROR_EXIT)
        LOGD("a piece of %lld bytes ended at byte %lld: %s", static_cast<long long>(end - begin),
             static_cast<long long>(at), av_error_text(error).c_str());
    io.reset();
    std::lock_guard<std::mutex> lock(g_save_mutex);
    pieces_[index].done = true;
    g_held_cv.notify_all();
}

int64_t Pieces::pending_end_at(int64_t offset) const {
    for (const Piece &p : pieces_)
        if (!p.done && offset >= p.next && offset < p.end) return p.end;
    return -1;
}

int64_t Pieces::next_pending_after(int64_t offset) const {
    int64_t next = -1;
    for (const Piece &p : pieces_) {
        if (p.done || p.end <= offset) continue;
        const int64_t from = std::max(p.next, offset + 1);
        if (next < 0 || from < next) next = from;
    }
    return next;
}

}  // namespace soundmill
