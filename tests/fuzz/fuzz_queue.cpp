// The packet queue against a plain model: the input is a program of appends
// (payload sizes, some with side data, timestamps that mostly go forward),
// fetches by index (with the payload read back from the store file, and the
// fields alone), lookups by byte offset and by timestamp, and releases;
// after every step the queue's answers, counters and payload bytes must be
// the model's.
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

#include "fuzz_common.h"
#include "queue/packet_queue.h"

namespace {

constexpr size_t kMaxInputBytes = 8192;
// Large enough to cross the queue's 256 KB payload chunks now and then.
constexpr int kMaxPacketBytes = 300 * 1024;

// Payload bytes run through the byte values from the packet's fill byte on:
// byte i of a payload with fill f is kPattern[f + i].
const std::vector<uint8_t> kPattern = [] {
    std::vector<uint8_t> p(kMaxPacketBytes + 256);
    for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<uint8_t>(i);
    return p;
}();

struct ModelPacket {
    int size;
    uint8_t fill;
    bool side_data;
    int64_t pts;
};

class Reader {
public:
    Reader(const uint8_t *d, size_t n) : d_(d), n_(n) {}
    bool more() const { return at_ < n_; }
    uint32_t take(int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; i++) v = (v << 8) | (at_ < n_ ? d_[at_++] : 0);
        return v;
    }

private:
    const uint8_t *d_;
    size_t n_;
    size_t at_ = 0;
};

int model_index_of(const std::vector<ModelPacket> &m, int64_t total, int offset) {
    if (m.empty() || offset < 0 || offset > total) return -1;
    int64_t sum = 0;
    for (size_t i = 0; i < m.size(); i++) {
        sum += m[i].size;
        if (offset <= sum) return static_cast<int>(i);
    }
    return -2;
}

// The last packet whose pts is at or before `pts`; -3 when a packet has none
// or one before its predecessor's.
int model_index_of_pts(const std::vector<ModelPacket> &m, int64_t pts) {
    if (m.empty()) return -1;
    for (size_t i = 0; i < m.size(); i++) {
        if (m[i].pts == AV_NOPTS_VALUE || (i > 0 && m[i].pts < m[i - 1].pts)) return -3;
    }
    int found = 0;
    for (size_t i = 0; i < m.size(); i++)
        if (m[i].pts <= pts) found = static_cast<int>(i);
    return found;
}

// The pts of the next append: forward by a step, the same again (0x20), now
// and then back (0x08) or none (0x18).
int64_t next_pts(const std::vector<ModelPacket> &m, uint32_t op, uint8_t fill) {
    if ((op & 0x18) == 0x18) return AV_NOPTS_VALUE;
    const int64_t last = m.empty() || m.back().pts == AV_NOPTS_VALUE ? 0 : m.back().pts;
    if (op & 0x08) return last - 3;
    if (op & 0x20) return last;
    return last + 1 + fill % 7;
}

void check_counters(const PacketQueue &q, const std::vector<ModelPacket> &m, int64_t total) {
    FUZZ_CHECK(q.nb_packet == static_cast<int>(m.size()));
    FUZZ_CHECK(q.size == total);
    FUZZ_CHECK((q.first_pkt == nullptr) == m.empty());
    FUZZ_CHECK((q.last_pkt == nullptr) == m.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInputBytes) return 0;
    // Zeroed, as the engine's static queue is: init_queue() frees the storage
    // of a queue it finds in use.
    PacketQueue q{};
    init_queue(&q);
    std::vector<ModelPacket> model;
    int64_t total = 0;
    AVPacket *pkt = av_packet_alloc();
    AVPacket *view = av_packet_alloc();
    FUZZ_CHECK(pkt != nullptr && view != nullptr);
    Reader in(data, size);

    while (in.more()) {
        const uint32_t op = in.take(1);
        switch (op % 4) {
        case 0: {  // append
            int n = static_cast<int>(in.take(2));
            if (op & 0x80) n = (n * 5) % (kMaxPacketBytes + 1);
            const auto fill = static_cast<uint8_t>(in.take(1));
            const bool side = (op & 0x40) != 0;
            FUZZ_CHECK(av_new_packet(pkt, n) == 0);
            if (n > 0) std::memcpy(pkt->data, kPattern.data() + fill, static_cast<size_t>(n));
            const int64_t pts = next_pts(model, op, fill);
            pkt->pts = pts;
            if (side) {
                uint8_t *sd = av_packet_new_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, 10);
                FUZZ_CHECK(sd != nullptr);
                std::memset(sd, fill, 10);
            }
            FUZZ_CHECK(put_queue_packet(&q, pkt) == 1);
            av_packet_unref(pkt);
            model.push_back({n, fill, side, pts});
            total += n;
            break;
        }
        case 1: {  // fetch by index, also outside the queue
            const int index = static_cast<int>(static_cast<int16_t>(in.take(2))) % (static_cast<int>(model.size()) + 3);
            const int got = get_queue_packet(&q, view, index);
            if (model.empty()) {
                FUZZ_CHECK(got == -1);
            } else if (index < 0 || index >= static_cast<int>(model.size())) {
                FUZZ_CHECK(got == -2);
            } else {
                FUZZ_CHECK(got == 1);
                const ModelPacket &mp = model[static_cast<size_t>(index)];
                FUZZ_CHECK(view->size == mp.size);
                FUZZ_CHECK(view->pts == mp.pts);
                FUZZ_CHECK(mp.size == 0 ||
                           std::memcmp(view->data, kPattern.data() + mp.fill, static_cast<size_t>(mp.size)) == 0);
                size_t sd_size = 0;
                const uint8_t *sd = av_packet_get_side_data(view, AV_PKT_DATA_SKIP_SAMPLES, &sd_size);
                FUZZ_CHECK((sd != nullptr) == mp.side_data);
                if (sd != nullptr) FUZZ_CHECK(sd_size == 10 && sd[9] == mp.fill);
            }
            queue_packet_forget(view);
            // The fields alone answer the same, with no payload.
            const int fields = get_queue_packet_fields(&q, view, index);
            FUZZ_CHECK(fields == got);
            if (fields == 1) {
                const ModelPacket &mp = model[static_cast<size_t>(index)];
                FUZZ_CHECK(view->data == nullptr && view->size == mp.size && view->pts == mp.pts);
                FUZZ_CHECK((view->side_data_elems > 0) == mp.side_data);
            }
            queue_packet_forget(view);
            break;
        }
        case 2: {  // byte offset to packet, around and beyond the ends
            const int64_t span = total + 20;
            const int offset = static_cast<int>(static_cast<int64_t>(in.take(3)) % span) - 10;
            FUZZ_CHECK(get_queue_curpacket_idx(&q, offset) == model_index_of(model, total, offset));
            // The same number as a timestamp, around the packets' range.
            FUZZ_CHECK(get_queue_pts_idx(&q, offset) == model_index_of_pts(model, offset));
            break;
        }
        case 3:  // release: the queue is as new, and takes appends again
            release_queue(&q);
            model.clear();
            total = 0;
            FUZZ_CHECK(q.current_no_packet == 0);
            break;
        }
        check_counters(q, model, total);
    }
    release_queue(&q);
    av_packet_free(&pkt);
    av_packet_free(&view);
    return 0;
}
