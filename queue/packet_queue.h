// The packet queue: every demuxed packet of the open input, in demux order,
// from its append until close. Nothing is removed while the input is open;
// the reader moves a cursor (current_no_packet) forward, a seek moves it
// anywhere.
//
// What the queue holds of a packet is its index entry (PacketNode, 24 bytes:
// timestamp, duration, flags, size and where its payload is; see
// queue/payload/packet_index.h), in slabs in append order, so that an entry
// is found from its number at once and a lookup by timestamp or by offset is
// a binary search, however long the track. The payloads themselves stay in
// the input's own file when they are a byte range of it, else in the store
// file, else in memory (queue/payload/payloads.h), so that a track costs its
// index and not its size in memory.
//
// Ownership: once appended, a packet's payload and side data belong to the
// queue. get_queue_packet() reads the payload back into a buffer of the
// calling thread, valid until that thread's next call or release_queue();
// its side data is borrowed until release_queue(). The receiver must not
// free either (see queue_packet_forget()).
//
// Locking: the queue locks nothing. Every caller holds g_queue_mutex around
// every call; the engine reaches the queue only through the packet store
// (packet_store.h), which takes the lock and reads payloads outside it.
#pragma once

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AVPacket;
struct AVPacketSideData;

// One packet's index entry; its fields are the queue's to read
// (queue/payload/packet_index.h). Entries are in append order, one after
// another in their slab.
typedef struct PacketNode {
    int64_t pts;
    uint64_t place;
    uint32_t size_flags;
    int32_t duration;
} PacketNode;

struct PacketStorage;  // payload chunks and node slabs, private to the queue

typedef struct PacketQueue {
    PacketNode *first_pkt;  // the first entry; null when the queue is empty
    PacketNode *last_pkt;   // the last entry; null when the queue is empty
    int nb_packet;
    int current_no_packet;  // read cursor; moved by PCM delivery and seeking
    int size;               // sum of payload bytes of all nodes, INT_MAX past that

    // Private: the index and the payloads.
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
// Puts the packet's payload where it is kept (queue_payloads.h) and takes its
// side data; the caller still owns (and unrefs) `pkt`. 1 appended, -1 not
// appended (queue unchanged). The placement may write to the store file: the
// engine's download thread places outside the lock and appends with
// put_queue_placed() instead.
int put_queue_packet(PacketQueue *q, struct AVPacket *pkt);
// Fills `pkt` with packet `index`, its payload read back (see Ownership).
// 1 copied, -1 queue empty, -2 no packet at that index, -3 its payload cannot
// be read back (its file was cut short or changed; logged).
int get_queue_packet(PacketQueue *q, struct AVPacket *pkt, int index);
// The same without the payload (data null, size its size): what a seek looks
// at, with no read. 1, -1 or -2 as above.
int get_queue_packet_fields(PacketQueue *q, struct AVPacket *pkt, int index);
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
