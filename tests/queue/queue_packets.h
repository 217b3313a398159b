// Packets for the queue's and the store's tests.
#pragma once

extern "C" {
#include <libavcodec/packet.h>
}

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace tdtest {

struct PacketFree {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// A demuxed-looking packet: its own reference-counted payload filled with a
// pattern that identifies it, and a pts equal to its number.
inline PacketPtr make_packet(int number, int size_bytes) {
    PacketPtr p(av_packet_alloc());
    EXPECT_EQ(av_new_packet(p.get(), size_bytes), 0);
    for (int i = 0; i < size_bytes; i++) p->data[i] = static_cast<uint8_t>(number * 31 + i);
    p->pts = number;
    p->dts = number;
    p->stream_index = 0;
    return p;
}

}  // namespace tdtest
