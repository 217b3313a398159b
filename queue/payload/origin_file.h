// The input's own bytes, as a file the player reads packets back from: the
// local file being played, or the cache file that an online track is being
// saved to. Opened for reading only and read with pread, never mapped: a
// file that someone else cuts short under a mapping kills the reader with
// SIGBUS, a read just comes back short.
//
// A file that changes under the player must not be decoded as if it had
// not: a read back that comes short says the file was cut, and the payload
// check (check.h) of what was read says whether the bytes are still the
// packet's. Its size and times say nothing: a file that grows (still being
// downloaded by another app) or is touched keeps its bytes.
//
// Threads: the download thread checks packets against the file (SameBytes,
// its own object); any thread reads back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tonedeck::payload {

enum class ReadError {
    kNone = 0,
    kCut,       // the file ends before the bytes
    kChanged,   // the file was written to, or the bytes are not the packet's
    kFailed,    // the read itself failed (an I/O error)
};

class OriginFile {
public:
    // The regular file at PATH, or null (not there, not a regular file, a
    // FIFO, a device).
    static std::unique_ptr<OriginFile> open_local(const std::string &path);
    // FD (owned from now on), a file that grows while it is being saved.
    static std::unique_ptr<OriginFile> adopt_growing(int fd, std::string name);
    ~OriginFile();
    OriginFile(const OriginFile &) = delete;
    OriginFile &operator=(const OriginFile &) = delete;

    // Reads dest.size() bytes at OFFSET: kNone, kCut or kFailed (with the
    // negative errno in *error).
    ReadError read(uint64_t offset, std::span<uint8_t> dest, int *error) const;
    void read_ahead(uint64_t offset, uint64_t size_bytes) const;

    int fd() const { return fd_; }
    bool growing() const { return growing_; }
    const std::string &name() const { return name_; }

private:
    OriginFile(int fd, std::string name, bool growing) : fd_(fd), name_(std::move(name)), growing_(growing) {}
    int fd_;
    std::string name_;
    bool growing_;
};

// The append-time check that a packet is a byte range of the origin: the
// bytes at its position equal its payload. Reads ahead of the packets, so
// that a file read front to back costs one read per 256 KiB; a growing file
// is read packet by packet, since what lies ahead may not be written yet.
// The download thread's alone.
class SameBytes {
public:
    explicit SameBytes(const OriginFile &origin) : origin_(origin) {}
    bool at(uint64_t pos, std::span<const uint8_t> payload);

private:
    static constexpr size_t kAheadBytes = 256 * 1024;
    const OriginFile &origin_;
    std::vector<uint8_t> buffer_;
    uint64_t buffer_pos_ = 0;
    size_t buffer_bytes_ = 0;
};

}  // namespace tonedeck::payload
