#include "formats/mpeg_audio.h"

#include <cstring>

namespace tonedeck::formats::mpeg_audio {

namespace {

uint32_t read_be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The fields of the tag after its four-byte flags, in this order, each there
// only when its flag is set.
constexpr uint32_t kFramesFlag = 1, kBytesFlag = 2, kTocFlag = 4, kQualityFlag = 8;
// LAME's extension: a nine-byte version string, then fields up to the delay
// and padding, two 12-bit numbers in the three bytes at offset 21.
constexpr size_t kLameBytes = 24;
constexpr size_t kLameDelayAt = 21;

}  // namespace

std::optional<XingTag> parse_xing(std::span<const uint8_t> frame) {
    const std::optional<FrameHeader> h = parse_header(frame);
    if (!h || h->layer != kLayer3) return std::nullopt;
    // Right after the side information, a CRC or not: where FFmpeg's demuxer
    // looks, whose reading of the tag the decode follows.
    size_t at = kHeaderBytes + static_cast<size_t>(h->side_info_bytes());
    if (frame.size() < at + 8) return std::nullopt;
    if (std::memcmp(frame.data() + at, "Xing", 4) != 0 && std::memcmp(frame.data() + at, "Info", 4) != 0)
        return std::nullopt;
    const uint32_t flags = read_be32(frame.data() + at + 4);
    at += 8;
    XingTag tag;
    tag.frame_samples = h->samples;
    if (flags & kFramesFlag) {
        if (frame.size() < at + 4) return tag;
        tag.frames = read_be32(frame.data() + at);
        at += 4;
    }
    if (flags & kBytesFlag) {
        if (frame.size() < at + 4) return tag;
        tag.bytes = read_be32(frame.data() + at);
        at += 4;
    }
    if (flags & kTocFlag) {
        if (frame.size() < at + tag.toc.size()) return tag;
        std::memcpy(tag.toc.data(), frame.data() + at, tag.toc.size());
        tag.has_toc = true;
        at += tag.toc.size();
    }
    if (flags & kQualityFlag) at += 4;
    if (frame.size() < at + kLameBytes) return tag;
    const uint8_t *lame = frame.data() + at;
    if (std::memcmp(lame, "LAME", 4) != 0 && std::memcmp(lame, "Lavf", 4) != 0 && std::memcmp(lame, "Lavc", 4) != 0)
        return tag;
    const uint32_t delays = static_cast<uint32_t>(lame[kLameDelayAt]) << 16 |
                            static_cast<uint32_t>(lame[kLameDelayAt + 1]) << 8 | lame[kLameDelayAt + 2];
    tag.lame = true;
    tag.encoder_delay = static_cast<int>(delays >> 12);
    tag.padding = static_cast<int>(delays & 0xFFF);
    return tag;
}

}  // namespace tonedeck::formats::mpeg_audio
