// Stretches of an online input fetched at once: bounded range requests, each
// over a connection and a thread of its own, for a reader that is about to
// read bytes it does not know the exact place of (a FLAC frame near a
// guess). A guess that lands a few frames off then costs no second round
// trip, since the bytes on either side of it are on their way over the other
// connections. Each piece asks for bytes that nobody holds or has asked for,
// and a request that ends where it was asked to leaves nothing in flight, so
// nothing comes twice.
//
// Ownership and lifetime: the input whose saving the pieces write into owns
// them. stop() joins the threads and must be called without g_save_mutex
// (the threads take it for every stretch they bring), before that input or
// the reader that waits on them goes.
//
// Locks: the pieces' progress is guarded by g_save_mutex; g_held_cv is
// notified under it whenever a piece brings bytes or ends.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "source/http_client.h"
#include "source/resume.h"

namespace soundmill {

extern std::condition_variable g_held_cv;

// Where the pieces come from: what the input's requests ask, its interrupt
// callback and its first response.
struct PieceSource {
    HttpRequestOptions base;
    AVIOInterruptCB interrupt{};
    Validators first;
};

class Pieces {
public:
    // Takes a stretch as it comes, g_save_mutex held.
    using Sink = std::function<void(int64_t offset, const uint8_t *data, int size_bytes)>;

    Pieces() = default;
    ~Pieces() { stop(); }
    Pieces(const Pieces &) = delete;
    Pieces &operator=(const Pieces &) = delete;

    // One request and thread for each [begin, end) of SPANS. g_save_mutex
    // must not be held. Threads of pieces that have ended are joined first.
    void start(const PieceSource &source, const std::vector<std::pair<int64_t, int64_t>> &spans, Sink sink);
    // Ends every piece (its connection goes at the next check of the
    // interrupt, within 100 ms) and joins the threads. No g_save_mutex.
    void stop();

    // g_save_mutex held for the two below.
    // A piece has still to bring the byte at OFFSET.
    bool pending_at(int64_t offset) const { return pending_end_at(offset) > offset; }
    // Where the piece that has still to bring OFFSET ends, or -1.
    int64_t pending_end_at(int64_t offset) const;
    // The first byte after OFFSET that a piece has still to bring, or -1.
    int64_t next_pending_after(int64_t offset) const;

private:
    struct Piece {
        int64_t begin = 0, end = 0;
        int64_t next = 0;  // the next byte it brings
        bool done = false;
    };
    // What a piece's thread owns: its request's options and what its
    // interrupt callback asks.
    struct Request {
        HttpRequestOptions base;
        int64_t end = 0;
        Validators first;
        AVIOInterruptCB input_interrupt{};
        const std::atomic<bool> *stopping = nullptr;
    };
    static int interrupt_callback(void *opaque);
    void run(size_t index, Request request);

    std::atomic<bool> stopping_{false};
    Sink sink_;                         // g_save_mutex
    std::vector<Piece> pieces_;         // g_save_mutex
    std::vector<std::pair<size_t, std::thread>> threads_;  // and their pieces; the owner's thread only
};

}  // namespace soundmill
