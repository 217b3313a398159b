/*
 * Opens the input's file for reading and compares packets with the bytes at their position in it.
 * Both factories hand a descriptor to an OriginFile, which closes it when destroyed. A negative
 * result of read_at() becomes kFailed, a short count kCut. SameBytes reads through the same
 * descriptor into its own buffer and must not outlive the OriginFile it refers to.
 */
#include "queue/payload/origin_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "queue/payload/file_io.h"

namespace tonedeck::payload {

std::unique_ptr<OriginFile> OriginFile::open_local(const std::string &path) {
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; fstat() then turns it
    // away.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<OriginFile>(new OriginFile(fd, path, false));
}

std::unique_ptr<OriginFile> OriginFile::adopt_growing(int fd, std::string name) {
    if (fd < 0) return nullptr;
    return std::unique_ptr<OriginFile>(new OriginFile(fd, std::move(name), true));
}

OriginFile::~OriginFile() { close(fd_); }

ReadError OriginFile::read(uint64_t offset, std::span<uint8_t> dest, int *error) const {
    *error = 0;
    const int64_t n = read_at(fd_, offset, dest);
    if (n < 0) {
        *error = static_cast<int>(n);
        return ReadError::kFailed;
    }
    return static_cast<size_t>(n) == dest.size() ? ReadError::kNone : ReadError::kCut;
}

void OriginFile::read_ahead(uint64_t offset, uint64_t size_bytes) const {
    posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(size_bytes), POSIX_FADV_WILLNEED);
}

bool SameBytes::at(uint64_t pos, std::span<const uint8_t> payload) {
    const size_t n = payload.size();
    const bool buffered = pos >= buffer_pos_ && pos + n <= buffer_pos_ + buffer_bytes_;
    if (!buffered) {
        // In a local file a 400-byte packet at 1000 loads up to 262144 bytes, so the packet at
        // 1400 needs no read; one that reaches past the loaded bytes starts a new read at its own
        // position.
        const size_t want = origin_.growing() ? n : std::max(n, kAheadBytes);
        if (buffer_.size() < want) buffer_.resize(want);
        const int64_t got = read_at(origin_.fd(), pos, std::span<uint8_t>(buffer_.data(), want));
        buffer_pos_ = pos;
        buffer_bytes_ = got > 0 ? static_cast<size_t>(got) : 0;
        if (buffer_bytes_ < n) return false;
        // One large packet must not keep a large buffer.
        if (buffer_.size() > 2 * kAheadBytes) {
            // Compared before the clear; the zero count below makes the next packet read the file
            // again.
            const bool same = std::memcmp(buffer_.data(), payload.data(), n) == 0;
            buffer_.clear();
            buffer_.shrink_to_fit();
            buffer_bytes_ = 0;
            return same;
        }
    }
    return std::memcmp(buffer_.data() + (pos - buffer_pos_), payload.data(), n) == 0;
}

}  // namespace tonedeck::payload
