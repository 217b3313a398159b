// The frame reader. The sync search goes byte by byte through the stream's own
// buffer; tags and frames move as whole blocks. No allocation: the record is
// the only working storage, which also keeps it safe to run on any input.
#include "mix/mp3_stream.h"

#include <cstdio>
#include <cstring>

#include "formats/mpeg_audio.h"

static_assert(tonedeck::formats::mpeg_audio::kMaxFrameBytes <= MP3_FRAME_BUF_BYTES, "a frame longer than the frame buffer");

namespace {

constexpr int kId3HeaderBytes = 10;

}  // namespace

extern "C" void init_stream_struc(Mp3Stream *s) {
    if (s == nullptr) return;
    s->in_file = nullptr;
    s->out_file = nullptr;
    s->header = 0;
    s->frame_len = 0;
    s->mixed = 0;
    std::memset(s->frame_buf, 0, sizeof s->frame_buf);
}

extern "C" int check_end(void) {
    const uint32_t probe = 1;
    uint8_t first = 0;
    std::memcpy(&first, &probe, 1);
    return first == 1 ? 0 : 1;
}

extern "C" long util_get_time(void) { return 0; }

extern "C" int read_1_byte(uint8_t *dst, FILE *stream) {
    if (dst == nullptr || stream == nullptr) return 0;
    int c = std::getc(stream);
    if (c == EOF) return 0;
    *dst = static_cast<uint8_t>(c);
    return 1;
}

extern "C" int read_bytes(uint8_t *dst, int count_bytes, FILE *stream) {
    if (count_bytes < 1 || dst == nullptr || stream == nullptr) return 0;
    return static_cast<int>(std::fread(dst, 1, static_cast<size_t>(count_bytes), stream));
}

extern "C" int write_1_byte(int value, FILE *stream) {
    if (stream == nullptr) return 0;
    return std::putc(value & 0xFF, stream) == EOF ? 0 : 1;
}

extern "C" int write_bytes(const uint8_t *src, int count_bytes, FILE *stream) {
    if (count_bytes < 1 || src == nullptr || stream == nullptr) return 0;
    return static_cast<int>(std::fwrite(src, 1, static_cast<size_t>(count_bytes), stream));
}

extern "C" int id3_head_match(const uint8_t *block) {
    if (block == nullptr) return 0;
    return block[0] == 'I' && block[1] == 'D' && block[2] == '3' ? 1 : 0;
}

extern "C" int id3v2_match(Mp3Stream *s) {
    if (s == nullptr) return 0;
    uint8_t *buf = s->frame_buf;
    const int got = read_bytes(buf, kId3HeaderBytes, s->in_file);
    if (got < kId3HeaderBytes || !id3_head_match(buf)) {
        // Not a tag: these bytes are ordinary input and must reach the copy.
        write_bytes(buf, got, s->out_file);
        return 0;
    }
    // A syncsafe size, but taken with all 8 bits of each byte, as written by
    // taggers that get it wrong; 64 bits so that no header can overflow it.
    int64_t left_bytes = 0;
    for (int i = 6; i < kId3HeaderBytes; i++) left_bytes = left_bytes * 128 + buf[i];
    write_bytes(buf, kId3HeaderBytes, s->out_file);
    while (left_bytes > 0) {
        const int want = left_bytes < MP3_ID3_CHUNK_BYTES ? static_cast<int>(left_bytes) : MP3_ID3_CHUNK_BYTES;
        const int n = read_bytes(buf, want, s->in_file);
        if (n <= 0) break;
        write_bytes(buf, n, s->out_file);
        left_bytes -= n;
    }
    return 1;
}

extern "C" int find_frame_sync_head(Mp3Stream *s) {
    if (s == nullptr) return -1;
    uint8_t *buf = s->frame_buf;
    for (;;) {
        if (read_1_byte(&buf[0], s->in_file) == 0) return -1;
        if (buf[0] != 0xFF) {
            write_1_byte(buf[0], s->out_file);
            continue;
        }
        if (read_1_byte(&buf[1], s->in_file) == 0) {
            write_1_byte(buf[0], s->out_file);
            return -1;
        }
        if (tonedeck::formats::mpeg_audio::is_sync(buf[0], buf[1])) return 1;
        // A byte that is no sync's second cannot begin one either: both go out.
        write_bytes(buf, 2, s->out_file);
    }
}

extern "C" void set_str_header(Mp3Stream *s, uint32_t word) {
    if (s != nullptr) s->header = word;
}

extern "C" int get_one_frame(Mp3Stream *s) {
    if (s == nullptr) return -1;
    uint8_t *buf = s->frame_buf;
    const int rest_of_header = read_bytes(&buf[2], 2, s->in_file);
    if (rest_of_header < 2) {
        // The input ends inside the header: hand back what came so that the
        // caller writes it; dropping it would lose bytes of the input.
        s->frame_len = 0;
        return 2 + rest_of_header;
    }

    uint32_t word = 0;
    if (check_end() == 0) {
        word = static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 |
               static_cast<uint32_t>(buf[2]) << 16 | static_cast<uint32_t>(buf[3]) << 24;
    } else {
        word = static_cast<uint32_t>(buf[0]) << 24 | static_cast<uint32_t>(buf[1]) << 16 |
               static_cast<uint32_t>(buf[2]) << 8 | static_cast<uint32_t>(buf[3]);
    }
    set_str_header(s, word);

    uint8_t header_bytes[MP3_HEADER_BYTES];
    std::memcpy(header_bytes, &s->header, sizeof header_bytes);
    s->frame_len = tonedeck::formats::mpeg_audio::frame_length_bytes(header_bytes[1], header_bytes[2]);

    return MP3_HEADER_BYTES + read_bytes(&buf[MP3_HEADER_BYTES], s->frame_len - MP3_HEADER_BYTES, s->in_file);
}
