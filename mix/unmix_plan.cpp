#include "mix/unmix_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/log.h"
#include "mix/file_streams.h"
#include "mix/frame_walk.h"
#include "mix/scrambler.h"
#include "mix/substitution_table.h"

namespace tonedeck {
namespace {

// Large enough that a 60-minute file takes a few hundred reads.
constexpr size_t kReadBufferBytes = 256 * 1024;

struct Collector {
    std::vector<int64_t> *offsets;
    const int64_t *written_bytes;  // the sink's count: the file offset of the frame
};

void note_offset4(Mp3Stream *, void *ctx) {
    auto *c = static_cast<Collector *>(ctx);
    c->offsets->push_back(*c->written_bytes + MP3_HEADER_BYTES);
}

bool read_trailer(int fd, int64_t size_bytes, uint8_t tail[MIX_TRAILER_BYTES]) {
    ssize_t n;
    do {
        n = pread(fd, tail, MIX_TRAILER_BYTES, size_bytes - MIX_TRAILER_BYTES);
    } while (n < 0 && errno == EINTR);
    return n == MIX_TRAILER_BYTES;
}

}  // namespace

uint8_t unreplace(uint8_t b) { return mix::kUnsubstitution[b]; }

bool build_unmix_plan(const char *path, UnmixPlan *plan) {
    if (plan == nullptr) return false;
    plan->content_bytes = 0;
    plan->mixed_offsets.clear();
    if (path == nullptr) {
        LOGW("unmix: no path given");
        return false;
    }

    // The reader's buffer outlives the reader, which is declared after it.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kReadBufferBytes]);
    if (!buffer) {
        LOGW("unmix: out of memory for %s", path);
        return false;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOGW("unmix: cannot open %s: %s", path, std::strerror(errno));
        return false;
    }
    struct stat st {};
    uint8_t tail[MIX_TRAILER_BYTES] = {0};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < MIX_TRAILER_BYTES ||
        !read_trailer(fd, st.st_size, tail) || std::memcmp(tail, MIX_TRAILER, MIX_TRAILER_BYTES) != 0) {
        close(fd);
        LOGW("unmix: %s is not a mixed file", path);
        return false;
    }
    const int64_t content_bytes = st.st_size - MIX_TRAILER_BYTES;

    std::vector<int64_t> offsets;
    int64_t written_bytes = 0;
    bool read_failed = false;
    try {
        mix::FilePtr in = mix::open_limited_reader(fd, content_bytes, buffer.get(), kReadBufferBytes);
        mix::FilePtr out = mix::open_counting_sink(&written_bytes);
        if (!in || !out) {
            LOGW("unmix: cannot read %s", path);
            return false;
        }
        // Same walk as the scrambler's, over the same bytes but the
        // substituted ones, which it never looks at.
        Mp3Stream s;
        init_stream_struc(&s);
        s.in_file = in.get();
        s.out_file = out.get();
        Collector collector{&offsets, &written_bytes};
        id3v2_match(&s);
        mix::walk_frames(&s, note_offset4, &collector);
        read_failed = std::ferror(in.get()) != 0 || written_bytes != content_bytes;
    } catch (const std::bad_alloc &) {
        LOGW("unmix: out of memory walking %s", path);
        return false;
    }
    if (read_failed) {
        LOGW("unmix: read error in %s after %lld bytes", path, static_cast<long long>(written_bytes));
        return false;
    }
    plan->content_bytes = content_bytes;
    plan->mixed_offsets = std::move(offsets);
    return true;
}

void apply_unmix(const UnmixPlan &plan, int64_t offset, uint8_t *buf, size_t n) {
    if (buf == nullptr || n == 0) return;
    const int64_t end = offset + static_cast<int64_t>(n);
    auto it = std::lower_bound(plan.mixed_offsets.begin(), plan.mixed_offsets.end(), offset);
    for (; it != plan.mixed_offsets.end() && *it < end; ++it) {
        uint8_t &b = buf[*it - offset];
        b = unreplace(b);
    }
}

}  // namespace tonedeck
