// The packet store: a track's packet queue with everything that goes with
// it: the lock that guards it, its read cursor, the end of input, the
// generation that tells a download thread whether it still belongs to the
// input, the count of download threads, and the waits on all of these.
//
// Where a store keeps these is its cells (StoreCells): the open track's
// store keeps them under the exported names (packetqueue, g_queue_mutex,
// g_kill_download, g_download_finished, g_open_generation), so that those
// names are that track's state itself and not a copy; any other store (one
// of a test, a track prepared beside the open one) keeps them in its own.
//
// Ownership: the store owns the queued packets (see packet_queue.h) from
// their append until release(). A view from packet_at_cursor() or
// Held::fields() borrows their side data until the next release(); their
// payloads are read back outside the lock, through places() (the window of
// queue/payload/payload_window.h), from the input's Payloads, which the
// reader shares.
//
// Lifetime: its track's (player/track.h), store() for the open one. Open
// resets it (reset(), begin_input()), the download thread fills it, close
// empties it (release()).
//
// Locks: every method takes the store's lock itself and returns with it
// released, except hold(), whose Held keeps it until it goes out of scope;
// while a Held lives, its thread calls only the Held's methods (the lock is
// not recursive). The caller may hold g_ffmpeg_mutex and g_decoder_mutex
// (taken before this one, never after it); Java is never called with it
// held. What else the lock guards (the engine's pending seek) is said beside
// those fields.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include <memory>

#include "common/atomic_word.h"
#include "queue/packet_queue.h"
#include "queue/queue_payloads.h"

struct AVPacket;

namespace tonedeck {

// Where a store's state is; every pointer set, each cell the store's alone.
struct StoreCells {
    PacketQueue *queue;
    pthread_mutex_t *mutex;
    int *kill;             // the download thread must stop
    int *finished;         // the input was read to its end; also read atomic, no lock
    unsigned *generation;  // moved on by every open and stop
};

class PacketStore {
public:
    // A store with cells of its own.
    PacketStore();
    // A store over `cells`, which outlive it.
    explicit PacketStore(StoreCells cells);
    ~PacketStore();
    PacketStore(const PacketStore &) = delete;
    PacketStore &operator=(const PacketStore &) = delete;

    // The cells under the exported names, the open track's.
    static StoreCells exported_cells();
    // The queue; what it holds is the lock's (a Held's) to look at.
    PacketQueue *queue() const { return cells_.queue; }

    // The store's lock, held for one section that must see the queue stand
    // still between several looks (a seek's plan, a move of the cursor that
    // depends on the engine's own state under this lock).
    class Held {
    public:
        explicit Held(PacketStore &store) : c_(store.cells_) { pthread_mutex_lock(c_.mutex); }
        ~Held() { pthread_mutex_unlock(c_.mutex); }
        Held(const Held &) = delete;
        Held &operator=(const Held &) = delete;

        // The queue itself, for what the methods below do not cover.
        PacketQueue *queue() const { return c_.queue; }
        int count() const { return c_.queue->nb_packet; }
        int64_t size_bytes() const { return c_.queue->payload_bytes; }
        int cursor() const { return c_.queue->current_no_packet; }
        void set_cursor(int index) const { c_.queue->current_no_packet = index; }
        bool finished() const { return relaxed_load(*c_.finished) == 1; }
        bool stop_requested() const { return *c_.kill != 0; }
        bool generation_is(unsigned generation) const { return generation == *c_.generation; }
        // As PacketStore::current, inside a section that looks at more.
        bool current(unsigned generation) const { return *c_.kill == 0 && generation == *c_.generation; }
        // get_queue_packet_fields (no payload, no read), get_queue_pts_idx,
        // get_queue_offset_idx.
        int fields(int index, AVPacket *view) const { return get_queue_packet_fields(c_.queue, view, index); }
        int find_pts(int64_t pts) const { return get_queue_pts_idx(c_.queue, pts); }
        int find_offset(int64_t offset) const { return get_queue_offset_idx(c_.queue, offset); }

    private:
        const StoreCells &c_;
    };
    Held hold() { return Held(*this); }

    // --- which download thread is current ---

    // Open: the stop request is withdrawn and a new generation begins; a
    // thread of an earlier one stops at its next look. The generation of
    // this open.
    unsigned begin_input();
    // The one stop request for the download thread: the kill flag goes up
    // and the generation moves on, so that the thread stops at its next look
    // whatever it has seen, also before it has recorded its id.
    void request_stop();
    // The thread of `generation` may go on: no stop requested, no newer open
    // or close.
    bool current(unsigned generation);

    // --- the packets ---

    // Empties the queue for a new input (init_queue), whose payloads go to
    // `payloads` (null: the queue makes its own at its first append).
    void reset(std::shared_ptr<payload::Payloads> payloads = nullptr);
    // The payloads of the input of `generation`; null when that thread is
    // stale. The download thread places its payloads there, with no lock.
    std::shared_ptr<payload::Payloads> payloads_of(unsigned generation);
    // Appends `packet`, whose payload is at `place` in the payloads of
    // `generation`, if the thread of `generation` is still current, and then
    // calls `then()` with the lock held, so that what it records belongs to
    // this input too. A null packet only asks whether the thread is current.
    // false when it is stale: nothing is appended or called.
    template <typename F>
    bool append_placed_if_current(unsigned generation, AVPacket *packet, const payload::Place &place, F then);
    // The same, placing the payload first (with no lock held).
    template <typename F>
    bool append_if_current(unsigned generation, AVPacket *packet, F then);

    // The places of the packets from `first` on, for the window.
    class Places : public payload::PlaceSource {
    public:
        explicit Places(PacketStore &store) : store_(store) {}
        int places(int first, size_t max_bytes, std::vector<payload::PlacedPayload> *out,
                   std::shared_ptr<const payload::Payloads> *payloads) override;

    private:
        PacketStore &store_;
    };

    // Where the open input's payloads are, and the memory its index takes.
    payload::Payloads::Counts payload_counts();
    size_t index_bytes();

    // The packet at the read cursor, its fields (no payload: see Places) in
    // `view`.
    struct AtCursor {
        int at;       // the cursor it was fetched at
        int result;   // get_queue_packet_fields'
        bool at_end;  // the cursor is past the last queued packet
        // And the download was over then: no packet will come. Read with the
        // cursor, under the same lock: read later, the end may have come
        // with packets appended since, and the decoder would be drained
        // before them.
        bool all_in;
        // Whose payloads the packet's are (for the window: a queue filled
        // anew has other payloads under the same numbers); compared only.
        const payload::Payloads *payloads;
        // Its payload can be read back (not dropped to bound memory).
        bool held = true;
    };
    AtCursor packet_at_cursor(AVPacket *view);
    // The same inside a section that holds the lock already (`held`).
    AtCursor packet_at_cursor(const Held &held, AVPacket *view);

    // The thread of `generation` reached the end of the input: if it is
    // still the open one, the end is recorded. Wakes every waiter either way.
    struct Finished {
        bool recorded;
        int packets;
        int64_t payload_bytes;
    };
    Finished finish(unsigned generation);
    // Open: the end of the last input is forgotten.
    void forget_end();
    // Whether the open input was read to its end; without the lock.
    bool ended() const { return relaxed_load(*cells_.finished) != 0; }

    // Empties the queue at close. A large one is freed on a thread of its
    // own, so that the next track need not wait for the memory to go back.
    void release();

    // --- waits, on the monotonic clock, each bounded by `limit_us` ---

    // Until `packets` are queued at the cursor or beyond, the input ended, or
    // no download thread runs. true when one of these came.
    bool wait_for_packets(int packets, int64_t limit_us);

    // --- download threads, counted from their start to the end of their body ---

    // Counted from before the thread is created, not from inside its body: a
    // waiter that looks before the thread has run must not take it for gone.
    void thread_started() { threads_.fetch_add(1); }
    // The last thing a thread does; wakes waiters.
    void thread_left();
    int threads() const { return threads_.load(); }

    // The lock itself, for create_task, which holds it while it starts the
    // download thread.
    pthread_mutex_t *mutex() { return cells_.mutex; }

private:
    // The cells of a store that keeps its own.
    struct Own {
        PacketQueue queue = {};
        pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
        int kill = 0;
        int finished = 0;
        unsigned generation = 0;
    };
    std::unique_ptr<Own> own_;
    StoreCells cells_;

    // Places the payload of `packet` in the payloads of `generation`, with
    // no lock held. false when it could not be placed, or the thread is stale.
    bool place_payload(unsigned generation, AVPacket *packet, payload::Place *place);
    template <typename F>
    bool wait_until(pthread_cond_t *cond, F done, int64_t limit_us);
    void init_waits();

    // Signalled when packets were appended, an input ended or a download
    // thread left its body; waited on with the store's lock.
    pthread_cond_t grew_;
    // Download threads inside their body. Atomic, no lock.
    std::atomic<int> threads_{0};
};

template <typename F>
bool PacketStore::append_placed_if_current(unsigned generation, AVPacket *packet, const payload::Place &place, F then) {
    pthread_mutex_lock(cells_.mutex);
    const bool is_current = *cells_.kill == 0 && generation == *cells_.generation;
    if (is_current && packet != nullptr) {
        put_queue_placed(cells_.queue, packet, place);
        then();
        pthread_cond_broadcast(&grew_);
    }
    pthread_mutex_unlock(cells_.mutex);
    return is_current;
}

template <typename F>
bool PacketStore::append_if_current(unsigned generation, AVPacket *packet, F then) {
    payload::Place place;
    // A payload that even memory cannot take is lost; the thread goes on.
    if (packet != nullptr && !place_payload(generation, packet, &place)) packet = nullptr;
    return append_placed_if_current(generation, packet, place, then);
}

}  // namespace tonedeck
