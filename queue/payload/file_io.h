// Whole reads and writes at an offset of a file descriptor, retried over
// EINTR and partial transfers, for the payload files. Any thread: pread and
// pwrite keep no file position.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <span>

namespace tonedeck::payload {

// Reads up to dest.size() bytes at OFFSET. The bytes read (fewer at the end of
// the file), or a negative errno.
inline int64_t read_at(int fd, uint64_t offset, std::span<uint8_t> dest) {
    size_t done = 0;
    while (done < dest.size()) {
        const ssize_t n = pread(fd, dest.data() + done, dest.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

// Writes all of BYTES at OFFSET: 0, or a negative errno (ENOSPC for a write
// that stopped short with no error).
inline int write_at(int fd, uint64_t offset, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) return -ENOSPC;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace tonedeck::payload
