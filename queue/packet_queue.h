// The packet queue: every demuxed packet of the open input, in demux order,
// held in memory until close. Nothing is removed while the input is open; the
// reader moves a cursor (current_no_packet) forward, a seek moves it anywhere.
//
// Ownership: once appended, a packet's payload and side data belong to the
// queue. get_queue_packet() hands out a borrowed view whose pointers stay valid
// until release_queue(); the receiver must not free it (see
// queue_packet_forget()).
//
// Storage: payloads are copied into large shared chunks and the per-packet
// records are small, so that a one-hour MP3 of 400-byte frames costs little
// more than its own size. The list and its operations are as before, but the
// nodes sit in slabs in append order, so a node is found from its index at
// once: a fetch costs O(1), and a lookup by timestamp or by offset a binary
// search over the nodes' timestamps or cumulative ends, however long the
// track.
//
// Locking: the queue locks nothing. Every caller holds g_queue_mutex around
// every call; the engine reaches the queue only through the packet store
// (packet_store.h), which takes the lock.
#pragma once

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AVPacket;
struct AVPacketSideData;

typedef struct PacketNode {
    struct PacketNode *next;
    uint8_t *data;                       // into the queue's payload chunks
    int64_t pts;
    int64_t dts;
    int64_t duration;
    int64_t pos;
    int64_t end_offset;                  // payload bytes of this node and all before it
    int32_t size;
    int32_t flags;
    struct AVPacketSideData *side_data;  // owned; rare (gapless trims, etc.)
    int32_t side_data_elems;
    int32_t stream_index;
} PacketNode;

struct PacketStorage;  // payload chunks and node slabs, private to the queue

typedef struct PacketQueue {
    PacketNode *first_pkt;
    PacketNode *last_pkt;
    int nb_packet;
    int current_no_packet;  // read cursor; moved by PCM delivery and seeking
    int size;               // sum of payload bytes of all nodes, INT_MAX past that

    // Private: the storage, which also indexes the nodes.
    struct PacketStorage *storage;
    // The sum of payload bytes in full: a track past 2 GiB (four hours of
    // CD audio as WAV) does not fit `size`, which stops at INT_MAX.
    int64_t payload_bytes;
} PacketQueue;

// The store's state, exported under these names (the crash handler releases
// g_queue_mutex; tools and tests look at the queue under it). All of it is
// guarded by g_queue_mutex, except where a field says otherwise.
extern pthread_mutex_t g_queue_mutex;
extern PacketQueue packetqueue;
extern int g_kill_download;      // the current download thread must stop
extern int g_download_finished;  // the open input was read to its end; also read atomic, no lock
extern unsigned g_open_generation;  // moved on by every open and close

void init_queue(PacketQueue *q);
// Copies the packet's payload and takes its side data; the caller still owns
// (and unrefs) `pkt`. 1 appended, -1 not appended (queue unchanged).
int put_queue_packet(PacketQueue *q, struct AVPacket *pkt);
// Fills `pkt` with a borrowed view of packet `index`. 1 copied, -1 queue
// empty, -2 no packet at that index.
int get_queue_packet(PacketQueue *q, struct AVPacket *pkt, int index);
// Index of the packet whose payload covers byte `offset` of the payload
// stream: -1 empty queue or offset outside 0..size, -2 not covered.
int get_queue_curpacket_idx(PacketQueue *q, int offset);
// The same for any offset of the payload stream, which may lie past 2 GiB.
int get_queue_offset_idx(PacketQueue *q, int64_t offset);
// Index of the last packet whose pts is at or before `pts` (the first packet
// when every packet starts after it): -1 empty queue, -3 the queue's
// timestamps cannot be searched (a packet came without a pts, or with one
// before its predecessor's).
int get_queue_pts_idx(PacketQueue *q, int64_t pts);
void release_queue(PacketQueue *q);

// Clears a view filled by get_queue_packet() without freeing what it borrows.
void queue_packet_forget(struct AVPacket *pkt);

#ifdef __cplusplus
}
#endif
