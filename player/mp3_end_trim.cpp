/*
 * Decides whether an MP3's last frame needs trimming by checking the Xing header against the bytes
 * right after the audio it describes. The reads share the demuxer's own AVIOContext, so its
 * position is saved before them and restored after.
 */
#include "player/mp3_end_trim.h"

#include <cstring>
#include <optional>
#include <span>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

#include "common/log.h"
#include "formats/mpeg_audio.h"
#include "formats/tags.h"
#include "player/trailing_tags.h"

namespace tonedeck {

namespace {

namespace mpeg_audio = formats::mpeg_audio;

// Reads `n` bytes at `offset`; fewer (or none) at the end or on an error.
std::vector<uint8_t> read_at(AVIOContext *pb, int64_t offset, int n) {
    std::vector<uint8_t> bytes(static_cast<size_t>(n));
    if (avio_seek(pb, offset, SEEK_SET) < 0) return {};
    const int got = avio_read(pb, bytes.data(), n);
    // A negative result is an error code, so it gives an empty vector rather than a size.
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

// Where the first frame begins: after an ID3v2 tag at the start.
int64_t first_frame_at(AVIOContext *pb) {
    return formats::tags::id3v2_tag_bytes(read_at(pb, 0, formats::tags::kId3v2HeaderBytes));
}

}  // namespace

Mp3EndTrim find_mp3_end_trim(AVFormatContext *fmt, const AVStream *st, bool local) {
    AVIOContext *pb = fmt->pb;
    if (!local || st->codecpar->codec_id != AV_CODEC_ID_MP3 || std::strcmp(fmt->iformat->name, "mp3") != 0 ||
        fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE || pb == nullptr ||
        (pb->seekable & AVIO_SEEKABLE_NORMAL) == 0)
        return {};
    const int64_t resume_at = avio_tell(pb);
    Mp3EndTrim trim;
    const int64_t first = first_frame_at(pb);
    const int64_t size = avio_size(pb);
    const std::optional<mpeg_audio::XingTag> h = mpeg_audio::parse_xing(read_at(pb, first, mpeg_audio::kMaxFrameBytes));
    // Both comparisons are strict: padding equal to the decoder delay leaves nothing to discard,
    // and audio ending exactly at the file's size has nothing after it.
    if (h && h->lame && h->frames > 0 && h->bytes > 0 && h->padding > mpeg_audio::kDecoderDelaySamples &&
        first + h->bytes < size) {
        // The byte count runs from the first frame: with that frame at 1000 and a count of 50000,
        // a tag is looked for at 51000.
        const std::vector<uint8_t> after = read_at(pb, first + h->bytes, 16);
        if (const char *what = tag_at(after)) {
            LOGI("%s follows the %lld frames of the LAME header: their padding is trimmed", what,
                 static_cast<long long>(h->frames));
            trim.frames = h->frames;
            trim.discard_samples = h->padding - mpeg_audio::kDecoderDelaySamples;
        }
    }
    // A trim already found is dropped when the position cannot be restored.
    if (avio_seek(pb, resume_at, SEEK_SET) < 0) {
        LOGW("the input cannot go back where its demuxer left it");
        return {};
    }
    return trim;
}

}  // namespace tonedeck
