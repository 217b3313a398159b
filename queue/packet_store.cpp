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

}  // namespace

StoreCells PacketStore::exported_cells() {
    return StoreCells{&packetqueue, &g_queue_mutex, &g_kill_download, &g_download_finished, &g_open_generation};
}

PacketStore::PacketStore() : own_(std::make_unique<Own>()) {
    cells_ = StoreCells{&own_->queue, &own_->mutex, &own_->kill, &own_->finished, &own_->generation};
    init_waits();
}

PacketStore::PacketStore(StoreCells cells) : cells_(cells) { init_waits(); }

// What a store's queue still holds goes with it.
PacketStore::~PacketStore() {
    release_queue(cells_.queue);
    pthread_cond_destroy(&grew_);
}

// The waits are bounded by time, so they run on the monotonic clock: a
// change of the wall clock must not stretch or cut them.
void PacketStore::init_waits() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&grew_, &attr);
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
        if (pthread_cond_timedwait(cond, cells_.mutex, &deadline) == ETIMEDOUT) return done();
    }
    return true;
}

unsigned PacketStore::begin_input() {
    Held held(*this);
    *cells_.kill = 0;
    return ++*cells_.generation;
}

void PacketStore::request_stop() {
    Held held(*this);
    *cells_.kill = 1;
    ++*cells_.generation;
}

bool PacketStore::current(unsigned generation) {
    Held held(*this);
    return held.current(generation);
}

void PacketStore::reset(std::shared_ptr<payload::Payloads> payloads) {
    Held held(*this);
    init_queue(cells_.queue);
    if (payloads) queue_use_payloads(cells_.queue, std::move(payloads));
}

std::shared_ptr<payload::Payloads> PacketStore::payloads_of(unsigned generation) {
    Held held(*this);
    if (!held.current(generation)) return nullptr;
    return queue_payloads(cells_.queue);
}

bool PacketStore::place_payload(unsigned generation, AVPacket *packet, payload::Place *place) {
    const std::shared_ptr<payload::Payloads> payloads = payloads_of(generation);
    return payloads &&
           payloads->place(std::span<const uint8_t>(packet->data, static_cast<size_t>(packet->size)), packet->pos, place);
}

payload::Payloads::Counts PacketStore::payload_counts() {
    Held held(*this);
    const std::shared_ptr<payload::Payloads> payloads = queue_payloads_if_any(cells_.queue);
    return payloads ? payloads->counts() : payload::Payloads::Counts{};
}

size_t PacketStore::index_bytes() {
    Held held(*this);
    return queue_index_bytes(cells_.queue);
}

int PacketStore::Places::places(int first, size_t max_bytes, std::vector<payload::PlacedPayload> *out,
                                std::shared_ptr<const payload::Payloads> *payloads) {
    Held held(store_);
    return queue_places(held.queue(), first, max_bytes, out, payloads);
}

PacketStore::AtCursor PacketStore::packet_at_cursor(AVPacket *view) {
    const Held held(*this);
    return packet_at_cursor(held, view);
}

PacketStore::AtCursor PacketStore::packet_at_cursor(const Held &held, AVPacket *view) {
    AtCursor f{cells_.queue->current_no_packet, 0, false, false, nullptr};
    f.result = get_queue_packet_fields(cells_.queue, view, f.at);
    if (f.result == 1) {
        f.payloads = queue_payloads_if_any(cells_.queue).get();
        f.held = queue_payload_held(cells_.queue, f.at);
    }
    f.at_end = cells_.queue->current_no_packet >= cells_.queue->nb_packet;
    f.all_in = f.at_end && held.finished();
    return f;
}

PacketStore::Finished PacketStore::finish(unsigned generation) {
    Held held(*this);
    Finished f{false, cells_.queue->nb_packet, cells_.queue->payload_bytes};
    if (held.generation_is(generation)) {
        relaxed_store(*cells_.finished, 1);
        f.recorded = true;
    }
    pthread_cond_broadcast(&grew_);
    return f;
}

void PacketStore::forget_end() { relaxed_store(*cells_.finished, 0); }

// The packets go now, or on a detached thread that owns them alone once the
// queue no longer names them.
void PacketStore::release() {
    PacketQueue *old = nullptr;
    {
        Held held(*this);
        if (queue_memory_bytes(cells_.queue) <= kReleaseInlineBytes) {
            release_queue(cells_.queue);
            return;
        }
        old = new (std::nothrow) PacketQueue(*cells_.queue);
        if (old == nullptr) {
            release_queue(cells_.queue);
            return;
        }
        std::memset(cells_.queue, 0, sizeof *cells_.queue);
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
    Held held(*this);
    return wait_until(
        &grew_,
        [&] {
            // Atomic: an open on another thread forgets the last end without the lock.
            return cells_.queue->nb_packet - cells_.queue->current_no_packet >= packets || ended() ||
                   threads() == 0;
        },
        limit_us);
}

// A wait for packets also ends when no thread is left to bring them.
void PacketStore::thread_left() {
    threads_.fetch_sub(1);
    Held held(*this);
    pthread_cond_broadcast(&grew_);
}


}  // namespace tonedeck
