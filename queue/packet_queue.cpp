#include "queue/packet_queue.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
#include <libavutil/mem.h>
}

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

// Payloads are packed one after another into large chunks and nodes are
// carved from slabs, so that a packet costs its payload plus one small node
// instead of a node, a packet record, a reference-counted buffer and its
// padding. The decoder never reads a payload in place: avcodec_send_packet()
// copies a packet without a buffer reference into a padded buffer of its own,
// so the chunks need no padding.
struct PacketStorage {
    struct Chunk {
        Chunk *prev;
        size_t used_bytes;
        size_t capacity_bytes;
        uint8_t *bytes() { return reinterpret_cast<uint8_t *>(this + 1); }
    };
    static constexpr size_t kChunkBytes = 256 * 1024;
    static constexpr int kSlabNodes = 1024;
    struct Slab {
        Slab *prev;
        int used;
        PacketNode nodes[kSlabNodes];
    };

    Chunk *chunk = nullptr;
    Slab *slab = nullptr;
    std::vector<Slab *> slabs;  // in append order: node i is in slabs[i / kSlabNodes]
    // Every packet so far had a pts, none before its predecessor's: the
    // timestamps can be searched.
    bool pts_ordered = true;

    PacketNode *node_at(int index) const {
        return &slabs[static_cast<size_t>(index / kSlabNodes)]->nodes[index % kSlabNodes];
    }

    uint8_t *alloc_payload(size_t size_bytes) {
        if (chunk == nullptr || chunk->capacity_bytes - chunk->used_bytes < size_bytes) {
            size_t capacity_bytes = size_bytes > kChunkBytes ? size_bytes : kChunkBytes;
            auto *c = static_cast<Chunk *>(av_malloc(sizeof(Chunk) + capacity_bytes));
            if (c == nullptr) return nullptr;
            c->prev = chunk;
            c->used_bytes = 0;
            c->capacity_bytes = capacity_bytes;
            // A packet larger than a chunk gets a chunk of its own; keep
            // filling the current one afterwards.
            if (chunk != nullptr && size_bytes > kChunkBytes) {
                c->prev = chunk->prev;
                chunk->prev = c;
                c->used_bytes = size_bytes;
                return c->bytes();
            }
            chunk = c;
        }
        uint8_t *p = chunk->bytes() + chunk->used_bytes;
        chunk->used_bytes += size_bytes;
        return p;
    }

    PacketNode *alloc_node() {
        if (slab == nullptr || slab->used == kSlabNodes) {
            auto *s = static_cast<Slab *>(av_malloc(sizeof(Slab)));
            if (s == nullptr) return nullptr;
            try {
                slabs.push_back(s);
            } catch (const std::bad_alloc &) {
                av_free(s);
                return nullptr;
            }
            s->prev = slab;
            s->used = 0;
            slab = s;
        }
        return &slab->nodes[slab->used++];
    }

    // Gives back the node of an append whose payload could not be had.
    void undo_node() { slab->used--; }

    ~PacketStorage() {
        while (chunk != nullptr) {
            Chunk *prev = chunk->prev;
            av_free(chunk);
            chunk = prev;
        }
        while (slab != nullptr) {
            Slab *prev = slab->prev;
            av_free(slab);
            slab = prev;
        }
    }
};

namespace {

void free_side_data(PacketNode *node) {
    for (int i = 0; i < node->side_data_elems; i++) av_freep(&node->side_data[i].data);
    av_freep(&node->side_data);
    node->side_data_elems = 0;
}

}  // namespace

extern "C" void init_queue(PacketQueue *q) {
    // The queue is either fresh (all zero) or released; storage can only be
    // left over if a caller skipped release_queue, which would leak it.
    if (q->storage != nullptr) release_queue(q);
    std::memset(q, 0, sizeof *q);
}

extern "C" int put_queue_packet(PacketQueue *q, AVPacket *pkt) {
    if (pkt == nullptr || pkt->size < 0 || (pkt->size > 0 && pkt->data == nullptr)) return -1;
    if (q->storage == nullptr) {
        q->storage = new (std::nothrow) PacketStorage();
        if (q->storage == nullptr) return -1;
    }
    PacketStorage *store = q->storage;
    PacketNode *node = store->alloc_node();
    if (node == nullptr) return -1;
    uint8_t *data = nullptr;
    if (pkt->size > 0) {
        data = store->alloc_payload(static_cast<size_t>(pkt->size));
        if (data == nullptr) {
            store->undo_node();
            return -1;
        }
        std::memcpy(data, pkt->data, static_cast<size_t>(pkt->size));
    }

    node->next = nullptr;
    node->data = data;
    node->pts = pkt->pts;
    node->dts = pkt->dts;
    node->duration = pkt->duration;
    node->pos = pkt->pos;
    node->size = pkt->size;
    node->flags = pkt->flags;
    node->stream_index = pkt->stream_index;
    // The side data (gapless trims, new extradata) moves into the node.
    node->side_data = pkt->side_data;
    node->side_data_elems = pkt->side_data_elems;
    pkt->side_data = nullptr;
    pkt->side_data_elems = 0;

    if (pkt->pts == AV_NOPTS_VALUE || (q->last_pkt != nullptr && pkt->pts < q->last_pkt->pts))
        store->pts_ordered = false;
    int64_t before = q->last_pkt != nullptr ? q->last_pkt->end_offset : 0;
    node->end_offset = before + pkt->size;
    if (q->last_pkt != nullptr)
        q->last_pkt->next = node;
    else
        q->first_pkt = node;
    q->last_pkt = node;
    q->nb_packet++;
    q->size += pkt->size;
    return 1;
}

extern "C" int get_queue_packet(PacketQueue *q, AVPacket *pkt, int index) {
    if (q->first_pkt == nullptr) return -1;
    if (q->nb_packet <= 0 || index < 0 || index >= q->nb_packet) return -2;

    const PacketNode *node = q->storage->node_at(index);

    pkt->buf = nullptr;
    pkt->data = node->data;
    pkt->size = node->size;
    pkt->pts = node->pts;
    pkt->dts = node->dts;
    pkt->duration = node->duration;
    pkt->pos = node->pos;
    pkt->flags = node->flags;
    pkt->stream_index = node->stream_index;
    pkt->side_data = node->side_data;
    pkt->side_data_elems = node->side_data_elems;
    return 1;
}

extern "C" int get_queue_curpacket_idx(PacketQueue *q, int offset) {
    if (q->first_pkt == nullptr || offset < 0 || offset > q->size) return -1;
    if (q->nb_packet <= 0) return -2;

    // The smallest index whose cumulative size reaches the offset, by a
    // binary search over the nodes' cumulative ends (they never decrease).
    int lo = 0, hi = q->nb_packet - 1;
    if (q->storage->node_at(hi)->end_offset < offset) return -2;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (q->storage->node_at(mid)->end_offset >= offset)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

extern "C" int get_queue_pts_idx(PacketQueue *q, int64_t pts) {
    if (q->first_pkt == nullptr || q->nb_packet <= 0) return -1;
    if (!q->storage->pts_ordered) return -3;

    // The largest index whose pts is at or before the one asked for, by a
    // binary search over the nodes' timestamps (they never decrease).
    int lo = 0, hi = q->nb_packet - 1;
    while (lo < hi) {
        int mid = lo + (hi - lo + 1) / 2;
        if (q->storage->node_at(mid)->pts <= pts)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

extern "C" void release_queue(PacketQueue *q) {
    for (PacketNode *node = q->first_pkt; node != nullptr; node = node->next) free_side_data(node);
    delete q->storage;
    std::memset(q, 0, sizeof *q);
}

extern "C" void queue_packet_forget(AVPacket *pkt) {
    pkt->buf = nullptr;
    pkt->data = nullptr;
    pkt->size = 0;
    pkt->side_data = nullptr;
    pkt->side_data_elems = 0;
}
