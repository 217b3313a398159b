// Stretches of an online input fetched at once: bounded range requests in
// flight side by side through the process's HTTP client (http_client.h:
// over one connection where the server speaks HTTP/2, and no thread of
// their own), for a reader that is about to read bytes it does not know the
// exact place of (a FLAC frame near a guess). A guess that lands a few
// frames off then costs no second round trip, since the bytes on either
// side of it are on their way. Each piece asks for bytes that nobody holds
// or has asked for, and a request that ends where it was asked to leaves
// nothing in flight, so nothing comes twice.
//
// Ownership and lifetime: the input whose saving the pieces write into owns
// them. stop() ends their requests and must be called without g_save_mutex
// (the client thread takes it for every stretch a piece brings), before
// that input or the reader that waits on them goes.
//
// Locks: the pieces' progress is guarded by g_save_mutex; g_held_cv is
// notified under it whenever a piece brings bytes or ends.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <string>
#include <memory>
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
    // HTTP/2: requests side by side share one connection. Over HTTP/1.1
    // each needs a connection of its own, and one beyond those kept idle
    // costs a handshake, more than the transfer of its bytes.
    bool multiplexed = false;
};

class Pieces {
public:
    // Takes a stretch as it comes, g_save_mutex held.
    using Sink = std::function<void(int64_t offset, const uint8_t *data, int size_bytes)>;

    Pieces() = default;
    ~Pieces() { stop(); }
    Pieces(const Pieces &) = delete;
    Pieces &operator=(const Pieces &) = delete;

    // One request for each [begin, end) of SPANS. g_save_mutex must not be
    // held. Pieces that have ended are forgotten first.
    void start(const PieceSource &source, const std::vector<std::pair<int64_t, int64_t>> &spans, Sink sink);
    // Ends every piece (its transfer is removed at once) and forgets them.
    // No g_save_mutex.
    void stop();

    // g_save_mutex held for the two below.
    // A piece has still to bring the byte at OFFSET.
    bool pending_at(int64_t offset) const { return pending_end_at(offset) > offset; }
    // Where the piece that has still to bring OFFSET ends, or -1.
    int64_t pending_end_at(int64_t offset) const;
    // The first byte after OFFSET that a piece has still to bring, or -1.
    int64_t next_pending_after(int64_t offset) const;

private:
    // One piece's request and where its bytes go: called on the client
    // thread (HttpBodySink), each call taking g_save_mutex.
    struct Piece final : HttpBodySink {
        Pieces *owner = nullptr;
        int64_t begin = 0, end = 0;
        int64_t next = 0;  // the next byte it brings; g_save_mutex
        bool ended = false;  // g_save_mutex
        Validators first;
        std::unique_ptr<HttpRequest> request;  // the owner's thread only

        bool reply(const HttpRequest::Reply &reply) override;
        bool body(const uint8_t *data, size_t size_bytes) override;
        void done(int result) override;
    };

    Sink sink_;                                   // g_save_mutex
    std::vector<std::unique_ptr<Piece>> pieces_;  // the list: the owner's thread, and g_save_mutex to change it
};

}  // namespace soundmill
