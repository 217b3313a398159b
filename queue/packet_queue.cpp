/*
 * Keeps an append-only list of audio packets behind a C interface, with each packet's fields in an
 * index and its bytes in a payload store that queues may share. An append first gets a Place for
 * the bytes and then an index entry holding it; a read goes the other way, from entry to Place to
 * bytes. Packet numbers count from the first append and stay fixed when old entries are dropped,
 * so nb_packet and payload_bytes do not shrink and valid numbers run from queue_first_held() to
 * nb_packet - 1. Nothing here takes a lock.
 */
#include "queue/packet_queue.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "queue/payload/packet_index.h"
#include "queue/queue_payloads.h"

using tonedeck::payload::PacketIndex;
using tonedeck::payload::Payloads;
using tonedeck::payload::Place;
using tonedeck::payload::PlacedPayload;
using tonedeck::payload::Source;

struct PacketStorage {
    PacketIndex index;
    std::shared_ptr<Payloads> payloads;
};

namespace {

// A payload read back by get_queue_packet(), one per thread: valid until the
// same thread's next call.
thread_local std::vector<uint8_t> t_read_back;

PacketStorage *storage_of(PacketQueue *q) {
    // Made on first use, so an all-zero queue is ready to take packets. A failed allocation leaves
    // null, which callers must check, and the next call tries again.
    if (q->storage == nullptr) q->storage = new (std::nothrow) PacketStorage();
    return q->storage;
}

}  // namespace

extern "C" void init_queue(PacketQueue *q) {
    // The queue is either fresh (all zero) or released; storage can only be
    // left over if a caller skipped release_queue, which would leak it.
    if (q->storage != nullptr) release_queue(q);
    std::memset(q, 0, sizeof *q);
}

// Call this before the first packet is appended: the index keeps only Places, which are looked up
// in whichever store is set at the time of the read.
void queue_use_payloads(PacketQueue *q, std::shared_ptr<Payloads> payloads) {
    if (PacketStorage *s = storage_of(q)) s->payloads = std::move(payloads);
}

std::shared_ptr<Payloads> queue_payloads(PacketQueue *q) {
    PacketStorage *s = storage_of(q);
    if (s == nullptr) return nullptr;
    if (!s->payloads) {
        try {
            s->payloads = std::make_shared<Payloads>(tonedeck::payload::store_directory());
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
    return s->payloads;
}

std::shared_ptr<Payloads> queue_payloads_if_any(PacketQueue *q) {
    return q->storage != nullptr ? q->storage->payloads : nullptr;
}

extern "C" int put_queue_packet(PacketQueue *q, AVPacket *pkt) {
    // An empty packet may have null data; a null pointer with a positive size is refused.
    if (pkt == nullptr || pkt->size < 0 || (pkt->size > 0 && pkt->data == nullptr)) return -1;
    const std::shared_ptr<Payloads> payloads = queue_payloads(q);
    Place place;
    if (!payloads || !payloads->place(std::span<const uint8_t>(pkt->data, static_cast<size_t>(pkt->size)), pkt->pos, &place))
        return -1;
    return put_queue_placed(q, pkt, place);
}

int put_queue_placed(PacketQueue *q, AVPacket *pkt, const Place &place) {
    if (pkt == nullptr || pkt->size < 0) return -1;
    PacketStorage *s = storage_of(q);
    if (s == nullptr || !s->index.append(pkt, place)) return -1;
    // Taken from the index after the append, so first_pkt and last_pkt point at the index's own
    // nodes, which the queue must not free.
    PacketNode *node = const_cast<PacketNode *>(s->index.at(s->index.count() - 1));
    if (q->first_pkt == nullptr) q->first_pkt = node;
    q->last_pkt = node;
    q->nb_packet++;
    q->payload_bytes += pkt->size;
    // The int field stops at INT_MAX, while payload_bytes goes on counting and is what offset
    // lookups are checked against.
    q->size = q->payload_bytes > INT_MAX ? INT_MAX : static_cast<int>(q->payload_bytes);
    return 1;
}

extern "C" int get_queue_packet_fields(PacketQueue *q, AVPacket *pkt, int index) {
    if (q->first_pkt == nullptr) return -1;
    // -1 means the queue has no first packet; -2 means the number is outside the held range,
    // either dropped already or not appended yet.
    if (q->nb_packet <= 0 || index < queue_first_held(q) || index >= q->nb_packet) return -2;
    q->storage->index.fill(index, pkt);
    return 1;
}

extern "C" int get_queue_packet(PacketQueue *q, AVPacket *pkt, int index) {
    const int r = get_queue_packet_fields(q, pkt, index);
    // An empty packet succeeds here without touching the store, and t_read_back keeps its earlier
    // contents.
    if (r != 1 || pkt->size == 0) return r;
    t_read_back.resize(static_cast<size_t>(pkt->size));
    const Place place = q->storage->index.place(index);
    if (q->storage->payloads->read_payload(place, t_read_back) != tonedeck::payload::ReadError::kNone) {
        // On a failed read the packet keeps its timestamps but loses its size and pointers, so -3
        // never comes with a size that has no bytes behind it.
        queue_packet_forget(pkt);
        return -3;
    }
    pkt->data = t_read_back.data();
    return 1;
}

int queue_places(PacketQueue *q, int first, size_t max_bytes, std::vector<PlacedPayload> *out,
                 std::shared_ptr<const Payloads> *payloads) {
    out->clear();
    if (q->storage == nullptr || first < q->storage->index.first_held() || first >= q->nb_packet) return 0;
    const PacketIndex &index = q->storage->index;
    size_t total = 0;
    for (int i = first; i < q->nb_packet; i++) {
        const uint32_t size = index.size_bytes(i);
        // The first packet is taken whatever its size, so a caller always gets on. With max_bytes
        // 1000, packets of 400, 400 and 400 give two places, while a first packet of 1500 is
        // returned alone.
        if (i > first && total + size > max_bytes) break;
        out->push_back(PlacedPayload{index.place(i), size});
        total += size;
    }
    *payloads = q->storage->payloads;
    return static_cast<int>(out->size());
}

bool queue_payload_held(PacketQueue *q, int index) {
    if (q->storage == nullptr || index < q->storage->index.first_held() || index >= q->nb_packet) return false;
    // Without a payload store there is nothing to ask, and a packet within the held range counts
    // as held.
    return !q->storage->payloads || q->storage->payloads->held(q->storage->index.place(index));
}

bool queue_drop_memory_before(PacketQueue *q, int index, bool when_full) {
    if (q->storage == nullptr || !q->storage->payloads) return false;
    Payloads &payloads = *q->storage->payloads;
    if (when_full && !payloads.memory_full()) return false;
    // Memory is filled in append order: what lies before the first payload
    // in memory at or after INDEX is before it in the queue too.
    uint64_t point = payloads.memory_end();
    const PacketIndex &entries = q->storage->index;
    // Starts no earlier than the first held entry, since dropped ones have no Place to read.
    for (int i = std::max(index, entries.first_held()); i < q->nb_packet; i++) {
        const Place place = entries.place(i);
        if (place.source == Source::kMemory) {
            point = place.offset;
            break;
        }
    }
    payloads.drop_memory_before(point);
    return payloads.memory_full();
}

size_t queue_index_bytes(PacketQueue *q) { return q->storage != nullptr ? q->storage->index.memory_bytes() : 0; }

size_t queue_memory_bytes(PacketQueue *q) {
    if (q->storage == nullptr) return 0;
    // The count is the whole store's, so queues sharing one each report the same payload bytes.
    const size_t payload_bytes = q->storage->payloads ? q->storage->payloads->counts().memory_held_bytes : 0;
    return q->storage->index.memory_bytes() + payload_bytes;
}

// Takes an int, so it reaches only offsets up to INT_MAX; larger ones need get_queue_offset_idx().
extern "C" int get_queue_curpacket_idx(PacketQueue *q, int offset) { return get_queue_offset_idx(q, offset); }

extern "C" int get_queue_offset_idx(PacketQueue *q, int64_t offset) {
    if (q->first_pkt == nullptr || offset < 0 || offset > q->payload_bytes) return -1;
    if (q->nb_packet <= 0) return -2;
    const int index = q->storage->index.find_offset(offset);
    return index >= 0 ? index : -2;
}

extern "C" int get_queue_pts_idx(PacketQueue *q, int64_t pts) {
    if (q->first_pkt == nullptr || q->nb_packet <= 0) return -1;
    return q->storage->index.find_pts(pts);
}

static_assert(kQueueSlabPackets == PacketIndex::kSlabEntries, "a slab of the index is what the window drops");

int queue_first_held(const PacketQueue *q) { return q->storage != nullptr ? q->storage->index.first_held() : 0; }

int queue_drop_before(PacketQueue *q, int index) {
    if (q->storage == nullptr) return 0;
    PacketIndex &entries = q->storage->index;
    const int was = entries.first_held();
    // The index decides how far it really drops, so callers must go by the returned number and not
    // by the one they asked for.
    const int first = entries.drop_before(index);
    if (first == was) return first;
    // The old first node went with its entries, so first_pkt has to move before anyone follows it.
    q->first_pkt = const_cast<PacketNode *>(entries.at(first));
    // The payloads of the entries gone, wherever no file of the input's own
    // keeps them: those placed after them are placed later, in append order.
    if (q->storage->payloads) {
        bool store_seen = false, memory_seen = false;
        // Looks through at most one slab of the remaining entries for the first payload of each
        // kind. A kind not met there has nothing released this time, which keeps bytes longer but
        // loses none.
        for (int i = first; i < std::min(q->nb_packet, first + PacketIndex::kSlabEntries) && !(store_seen && memory_seen); i++) {
            const Place place = entries.place(i);
            if (place.source == Source::kStore && !store_seen) {
                q->storage->payloads->forget_store_before(place.offset);
                store_seen = true;
            } else if (place.source == Source::kMemory && !memory_seen) {
                q->storage->payloads->drop_memory_before(place.offset);
                memory_seen = true;
            }
        }
    }
    return first;
}

extern "C" void release_queue(PacketQueue *q) {
    // Gives up only this queue's share of the payloads; another holder of the shared pointer keeps
    // them alive. Zeroing then clears the node pointers, which led into the deleted index.
    delete q->storage;
    std::memset(q, 0, sizeof *q);
}

extern "C" void queue_packet_forget(AVPacket *pkt) {
    // Frees nothing, because bytes from get_queue_packet() belong to t_read_back. A packet that
    // owns a buffer reference would leak it here.
    pkt->buf = nullptr;
    pkt->data = nullptr;
    pkt->size = 0;
    pkt->side_data = nullptr;
    pkt->side_data_elems = 0;
}
