// Owners of the FFmpeg objects the engine keeps, one deleter per kind.
#pragma once

extern "C" {
#include <libavcodec/packet.h>
}

#include <memory>

namespace tonedeck {

struct PacketDeleter {
    void operator()(AVPacket *p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

}  // namespace tonedeck
