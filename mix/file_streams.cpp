// glibc offers fopencookie(), bionic funopen(); both give a FILE* over our own
// read and write functions.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "mix/file_streams.h"

#include <unistd.h>

#include <cerrno>

namespace tonedeck::mix {
namespace {

// The stream's cookie, allocated per stream; limited_close frees it together with the descriptor.
struct LimitedReader {
    int fd = -1;
    int64_t left_bytes = 0;
};

// Returns 0, which stdio takes for end of file, once the limit is used up, even if the descriptor
// has more. With 10 bytes left, a request for 4096 is cut to 10.
ssize_t limited_read(LimitedReader *r, char *buf, size_t size) {
    if (r->left_bytes <= 0 || size == 0) return 0;
    if (static_cast<int64_t>(size) > r->left_bytes) size = static_cast<size_t>(r->left_bytes);
    ssize_t n;
    do {
        n = ::read(r->fd, buf, size);
    } while (n < 0 && errno == EINTR);
    // Only bytes really read count against the limit, so short reads and errors cost nothing
    // extra.
    if (n > 0) r->left_bytes -= n;
    return n;
}

int limited_close(LimitedReader *r) {
    int rc = ::close(r->fd);
    delete r;
    return rc;
}

// Discards the data but reports all of it written, so that stdio sees no short write.
ssize_t counting_write(int64_t *count, const char *, size_t size) {
    *count += static_cast<int64_t>(size);
    return static_cast<ssize_t>(size);
}

#if defined(__BIONIC__)
int bionic_read(void *c, char *buf, int size) {
    return static_cast<int>(limited_read(static_cast<LimitedReader *>(c), buf, static_cast<size_t>(size)));
}
int bionic_close(void *c) { return limited_close(static_cast<LimitedReader *>(c)); }
int bionic_write(void *c, const char *buf, int size) {
    return static_cast<int>(counting_write(static_cast<int64_t *>(c), buf, static_cast<size_t>(size)));
}
#else
ssize_t glibc_read(void *c, char *buf, size_t size) {
    return limited_read(static_cast<LimitedReader *>(c), buf, size);
}
int glibc_close(void *c) { return limited_close(static_cast<LimitedReader *>(c)); }
ssize_t glibc_write(void *c, const char *buf, size_t size) {
    return counting_write(static_cast<int64_t *>(c), buf, size);
}
#endif

}  // namespace

// Takes over fd at once: it is closed with the stream, and also when no stream can be made. A
// given buffer must outlive the stream.
FilePtr open_limited_reader(int fd, int64_t limit_bytes, char *buffer, size_t buffer_bytes) {
    auto *r = new LimitedReader{fd, limit_bytes};
#if defined(__BIONIC__)
    FILE *f = funopen(r, bionic_read, nullptr, nullptr, bionic_close);
#else
    cookie_io_functions_t io{glibc_read, nullptr, nullptr, glibc_close};
    FILE *f = fopencookie(r, "rb", io);
#endif
    if (f == nullptr) {
        limited_close(r);
        return nullptr;
    }
    // setvbuf has to come before the first read.
    if (buffer != nullptr && buffer_bytes > 0) setvbuf(f, buffer, _IOFBF, buffer_bytes);
    return FilePtr(f);
}

// Adds to the value already in *count_bytes, which is borrowed and must outlive the stream.
FilePtr open_counting_sink(int64_t *count_bytes) {
#if defined(__BIONIC__)
    FILE *f = funopen(count_bytes, nullptr, bionic_write, nullptr, nullptr);
#else
    cookie_io_functions_t io{nullptr, glibc_write, nullptr, nullptr};
    FILE *f = fopencookie(count_bytes, "wb", io);
#endif
    if (f == nullptr) return nullptr;
    // Unbuffered, so the count is current after each write without a flush.
    setvbuf(f, nullptr, _IONBF, 0);
    return FilePtr(f);
}

}  // namespace tonedeck::mix
