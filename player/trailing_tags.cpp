#include "player/trailing_tags.h"

#include <cstring>
#include <span>

extern "C" {
#include <libavcodec/packet.h>
}

#include "common/log.h"
#include "formats/tags.h"
#include "formats/frame_samples.h"
#include "player/current_track.h"

namespace tonedeck {

namespace {


// The size of an ID3v2 tag of a version there is that begins `p`, or 0.
int64_t id3v2_bytes(std::span<const uint8_t> p) {
    const int version = formats::tags::id3v2_version(p);
    return version >= 2 && version <= 4 ? formats::tags::id3v2_tag_bytes(p) : 0;
}

}  // namespace

TrailingTags &trailing_tags() { return track().tags; }

const char *tag_at(std::span<const uint8_t> bytes) {
    if (const char *what = formats::tags::end_of_audio(bytes)) return what;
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
        if (const char *what = formats::tags::end_of_audio(p)) {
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
