#include "queue/packet_store.h"

extern "C" {
#include <libavcodec/packet.h>
}

#include <errno.h>
#include <time.h>

#include <cstring>
#include <new>
#include <system_error>
#include <thread>

extern "C" {

pthread_mutex_t g_queue_mutex = PTHREAD_MUTEX_INITIALIZER;
PacketQueue packetqueue = {};
int g_kill_download = 0;
int g_download_finished = 0;
unsigned g_open_generation = 0;

}  // extern "C"

namespace tonedeck {

namespace {

// Queues that hold more memory than this are freed on a thread of their
// own: giving back hundreds of MB (payloads kept in memory when no store file
// could be had) takes tens of milliseconds, which would stand between the
// close of one track and the first PCM of the next.
constexpr size_t kReleaseInlineBytes = 16 * 1024 * 1024;

// Set up at load, before any thread of the engine can wait or signal.
PacketStore g_store;

}  // namespace

PacketStore &store() { return g_store; }

// The waits are bounded by time, so they run on the monotonic clock: a
// change of the wall clock must not stretch or cut them.
PacketStore::PacketStore() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&grew_, &attr);
    pthread_cond_init(&left_, &attr);
    pthread_condattr_destroy(&attr);
}

template <typename F>
bool PacketStore::wait_until(pthread_cond_t *cond, F done, int64_t limit_us) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(limit_us / 1000000);
    deadline.tv_nsec += static_cast<long>(limit_us % 1000000) * 1000;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    while (!done()) {
        if (pthread_cond_timedwait(cond, &g_queue_mutex, &deadline) == ETIMEDOUT) return done();
    }
    return true;
}

unsigned PacketStore::begin_input() {
    Held held;
    g_kill_download = 0;
    return ++g_open_generation;
}

void PacketStore::request_stop() {
    Held held;
    g_kill_download = 1;
    ++g_open_generation;
}

bool PacketStore::current(unsigned generation) {
    Held held;
    return held.current(generation);
}

void PacketStore::reset(std::shared_ptr<payload::Payloads> payloads) {
    Held held;
    init_queue(&packetqueue);
    if (payloads) queue_use_payloads(&packetqueue, std::move(payloads));
}

std::shared_ptr<payload::Payloads> PacketStore::payloads_of(unsigned generation) {
    Held held;
    if (g_kill_download != 0 || generation != g_open_generation) return nullptr;
    return queue_payloads(&packetqueue);
}

bool PacketStore::place_payload(unsigned generation, AVPacket *packet, payload::Place *place) {
    const std::shared_ptr<payload::Payloads> payloads = payloads_of(generation);
    return payloads &&
           payloads->place(std::span<const uint8_t>(packet->data, static_cast<size_t>(packet->size)), packet->pos, place);
}

payload::Payloads::Counts PacketStore::payload_counts() {
    Held held;
    const std::shared_ptr<payload::Payloads> payloads = queue_payloads_if_any(&packetqueue);
    return payloads ? payloads->counts() : payload::Payloads::Counts{};
}

size_t PacketStore::index_bytes() {
    Held held;
    return queue_index_bytes(&packetqueue);
}

int PacketStore::Places::places(int first, size_t max_bytes, std::vector<payload::PlacedPayload> *out,
                                std::shared_ptr<const payload::Payloads> *payloads) {
    Held held;
    return queue_places(&packetqueue, first, max_bytes, out, payloads);
}

PacketStore::AtCursor PacketStore::packet_at_cursor(AVPacket *view) {
    const Held held;
    return packet_at_cursor(held, view);
}

PacketStore::AtCursor PacketStore::packet_at_cursor(const Held &, AVPacket *view) {
    AtCursor f{packetqueue.current_no_packet, 0, false, false, nullptr};
    f.result = get_queue_packet_fields(&packetqueue, view, f.at);
    if (f.result == 1) {
        f.payloads = queue_payloads_if_any(&packetqueue).get();
        f.held = queue_payload_held(&packetqueue, f.at);
    }
    f.at_end = packetqueue.current_no_packet >= packetqueue.nb_packet;
    f.all_in = f.at_end && relaxed_load(g_download_finished) != 0;
    return f;
}

PacketStore::Finished PacketStore::finish(unsigned generation) {
    Held held;
    Finished f{false, packetqueue.nb_packet, packetqueue.payload_bytes};
    if (generation == g_open_generation) {
        relaxed_store(g_download_finished, 1);
        f.recorded = true;
    }
    pthread_cond_broadcast(&grew_);
    return f;
}

void PacketStore::forget_end() { relaxed_store(g_download_finished, 0); }

// The packets go now, or on a detached thread that owns them alone once the
// queue no longer names them.
void PacketStore::release() {
    PacketQueue *old = nullptr;
    {
        Held held;
        if (queue_memory_bytes(&packetqueue) <= kReleaseInlineBytes) {
            release_queue(&packetqueue);
            return;
        }
        old = new (std::nothrow) PacketQueue(packetqueue);
        if (old == nullptr) {
            release_queue(&packetqueue);
            return;
        }
        std::memset(&packetqueue, 0, sizeof packetqueue);
    }
    try {
        std::thread([old] {
            release_queue(old);
            delete old;
        }).detach();
    } catch (const std::system_error &) {
        release_queue(old);
        delete old;
    }
}

bool PacketStore::wait_for_packets(int packets, int64_t limit_us) {
    Held held;
    return wait_until(
        &grew_,
        [&] {
            // Atomic: an open on another thread forgets the last end without the lock.
            return packetqueue.nb_packet - packetqueue.current_no_packet >= packets || ended() ||
                   threads() == 0;
        },
        limit_us);
}

bool PacketStore::wait_threads_gone(int64_t limit_us) {
    Held held;
    return wait_until(&left_, [this] { return threads() == 0; }, limit_us);
}

// A wait for packets also ends when no thread is left to bring them.
void PacketStore::thread_left() {
    threads_.fetch_sub(1);
    Held held;
    pthread_cond_broadcast(&left_);
    pthread_cond_broadcast(&grew_);
}


}  // namespace tonedeck
