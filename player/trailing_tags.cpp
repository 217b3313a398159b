#include "player/trailing_tags.h"

#include <cstring>
#include <span>
#include <string_view>

extern "C" {
#include <libavcodec/packet.h>
}

#include "common/log.h"
#include "player/frame_samples.h"

namespace tonedeck {

namespace {

TrailingTags g_tags;

bool begins_with(std::span<const uint8_t> p, std::string_view signature) {
    return p.size() >= signature.size() && std::memcmp(p.data(), signature.data(), signature.size()) == 0;
}

// What begins `p`, of the things that end the audio: the name for the log,
// or null.
const char *end_of_audio(std::span<const uint8_t> p) {
    if (begins_with(p, "APETAGEX")) return "an APEv2 tag";
    if (begins_with(p, "LYRICSBEGIN")) return "a Lyrics3 tag";
    if (begins_with(p, "TAG")) return "an ID3v1 tag";
    if (begins_with(p, "\x89PNG\r\n\x1a\n")) return "a PNG picture";
    if (begins_with(p, "\xFF\xD8\xFF")) return "a JPEG picture";
    return nullptr;
}

// The size of the ID3v2 tag that begins `p` (header, frames, footer), or 0.
int64_t id3v2_bytes(std::span<const uint8_t> p) {
    if (p.size() < 10 || !begins_with(p, "ID3") || p[3] < 2 || p[3] > 4 || p[4] == 0xFF) return 0;
    int64_t size = 0;
    for (int i = 6; i < 10; i++) {
        if (p[i] >= 0x80) return 0;  // a size in 7-bit bytes
        size = (size << 7) | p[i];
    }
    const bool footer = p[3] == 4 && (p[5] & 0x10) != 0;
    return 10 + size + (footer ? 10 : 0);
}

}  // namespace

TrailingTags &trailing_tags() { return g_tags; }

const char *tag_at(std::span<const uint8_t> bytes) {
    if (const char *what = end_of_audio(bytes)) return what;
    return id3v2_bytes(bytes) > 0 ? "an ID3v2 tag" : nullptr;
}

void TrailingTags::start(AVCodecID codec) {
    codec_ = codec;
    after_frame_ = false;
    ended_ = false;
    skip_end_pos_ = -1;
    skip_bytes_ = 0;
}

// Drops the packets of an ID3v2 tag up to its end; a packet that reaches
// past the end is part tag, and goes too.
bool TrailingTags::skipping(const AVPacket *pkt) {
    if (skip_end_pos_ >= 0 && pkt->pos >= 0) {
        if (pkt->pos < skip_end_pos_) return true;
        skip_end_pos_ = -1;
        return false;
    }
    skip_end_pos_ = -1;
    if (skip_bytes_ <= 0) return false;
    skip_bytes_ -= pkt->size;
    return true;
}

bool TrailingTags::is_audio(const AVPacket *pkt) {
    if (ended_) return false;
    if (skipping(pkt)) return false;
    const std::span<const uint8_t> p(pkt->data, pkt->data != nullptr ? static_cast<size_t>(pkt->size) : 0);
    if (after_frame_) {
        if (const char *what = end_of_audio(p)) {
            LOGI("the audio ends at byte %lld: %s follows", static_cast<long long>(pkt->pos), what);
            ended_ = true;
            return false;
        }
        if (const int64_t tag_bytes = id3v2_bytes(p); tag_bytes > 0) {
            LOGI("an ID3v2 tag of %lld bytes at byte %lld is not audio", static_cast<long long>(tag_bytes),
                 static_cast<long long>(pkt->pos));
            if (pkt->pos >= 0)
                skip_end_pos_ = pkt->pos + tag_bytes;
            else
                skip_bytes_ = tag_bytes - pkt->size;
            // A tag ends where a frame may begin: what follows it is judged
            // as what follows a frame.
            return false;
        }
    }
    after_frame_ = starts_with_frame_header(codec_, p);
    return true;
}

}  // namespace tonedeck
