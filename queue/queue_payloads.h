// The queue's payloads, for the engine: which input's payloads the queue
// keeps, the split append of the download thread (the payload placed with no
// lock held, then the packet appended under g_queue_mutex), and the places
// the window reads back from.
//
// Locking: as packet_queue.h, every call with g_queue_mutex held.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "queue/packet_queue.h"
#include "queue/payload/payload_window.h"
#include "queue/payload/payloads.h"

// The payloads of the queue's input, after init_queue() and before the first
// append. A queue given none makes its own at its first append: no file of
// the input, a store file in store_directory().
void queue_use_payloads(PacketQueue *q, std::shared_ptr<tonedeck::payload::Payloads> payloads);
std::shared_ptr<tonedeck::payload::Payloads> queue_payloads(PacketQueue *q);
// The same without making any: null for a queue that has none yet.
std::shared_ptr<tonedeck::payload::Payloads> queue_payloads_if_any(PacketQueue *q);

// Appends `pkt`, whose payload the caller has placed at `place` with the
// queue's payloads. 1 appended, -1 not appended.
int put_queue_placed(PacketQueue *q, struct AVPacket *pkt, const tonedeck::payload::Place &place);

// PlaceSource::places() for the queue.
int queue_places(PacketQueue *q, int first, size_t max_bytes, std::vector<tonedeck::payload::PlacedPayload> *out,
                 std::shared_ptr<const tonedeck::payload::Payloads> *payloads);

// Whether packet INDEX's payload can still be read back (a payload held in
// memory may have been dropped: Payloads::kMemoryBoundBytes).
bool queue_payload_held(PacketQueue *q, int index);
// When the payloads in memory are at their bound (or at any time, unless
// WHEN_FULL): drops those before packet INDEX (the queue's end for all of
// them). Whoever may read them must be excluded (see memory_log.h). true
// while memory is still full after it.
bool queue_drop_memory_before(PacketQueue *q, int index, bool when_full = true);
// An input with no end keeps a window: its packets before INDEX leave the
// index (in whole slabs) and their payloads the store file and memory,
// with every reader of them excluded (the caller's). Numbers stay as they
// were; get_queue_packet() and its kin find nothing before the first held
// one, which this returns, and a search by time lands on it at the earliest.
int queue_drop_before(PacketQueue *q, int index);
// The packets of a slab of the index: what queue_drop_before() drops at a time.
inline constexpr int kQueueSlabPackets = 4096;
int queue_first_held(const PacketQueue *q);

// Bytes of memory the index takes, and those it and the payloads kept in
// memory take together.
size_t queue_index_bytes(PacketQueue *q);
size_t queue_memory_bytes(PacketQueue *q);
