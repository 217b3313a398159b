#include "mix/scrambler.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "mix/file_streams.h"
#include "mix/frame_walk.h"
#include "mix/substitution_table.h"

namespace {

void substitute_offset4(Mp3Stream *s, void *) {
    s->frame_buf[MP3_HEADER_BYTES] = replace(s->frame_buf[MP3_HEADER_BYTES]);
    s->mixed = 1;
}

// Opening the destination with "w+b" would truncate the source when both
// name the same file (also through a link), and the copy would come out empty.
bool names_open_file(const char *path, FILE *open_file) {
    struct stat dst_st {};
    struct stat src_st {};
    if (stat(path, &dst_st) != 0 || fstat(fileno(open_file), &src_st) != 0) return false;
    return dst_st.st_dev == src_st.st_dev && dst_st.st_ino == src_st.st_ino;
}

// A directory opens for reading on Linux but reads fail at once; it would
// come out as an empty copy instead of an error.
bool is_directory(FILE *f) {
    struct stat st {};
    return fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" uint8_t replace(uint8_t b) { return tonedeck::mix::kSubstitution[b]; }

extern "C" int process_loop(Mp3Stream *s) {
    return tonedeck::mix::walk_frames(s, substitute_offset4, nullptr);
}

extern "C" void affix_mix_flag(Mp3Stream *s) {
    if (s == nullptr || s->mixed != 1) return;
    write_bytes(reinterpret_cast<const uint8_t *>(MIX_TRAILER), MIX_TRAILER_BYTES, s->out_file);
}

extern "C" int audio_handle(const char *src_path, const char *dst_path) {
    LOGD("start mixing mp3!!!");

    tonedeck::mix::FilePtr in(src_path != nullptr ? std::fopen(src_path, "rb") : nullptr);
    if (!in || is_directory(in.get())) {
        LOGE("Could not open input mp3");
        return -1;
    }
    if (dst_path == nullptr || names_open_file(dst_path, in.get())) {
        LOGE("Could not open output mp3");
        return -1;
    }
    tonedeck::mix::FilePtr out(std::fopen(dst_path, "w+b"));
    if (!out) {
        LOGE("Could not open output mp3");
        return -1;
    }

    Mp3Stream s;
    init_stream_struc(&s);
    s.in_file = in.get();
    s.out_file = out.get();
    id3v2_match(&s);
    process_loop(&s);
    affix_mix_flag(&s);

    in.reset();
    out.reset();
    LOGD("end mixing mp3!!!");
    return s.mixed != 0 ? 1 : 0;
}
