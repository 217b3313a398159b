// The store file: the payloads that are no byte range of a file the player
// can read back (Ogg pages split packets, a mixed MP3's payloads are
// transformed, an online track without a cache file), one after another in
// one file of the player's own. It has no name from the start (O_TMPFILE),
// or loses it at once where the file system cannot make such a file, so
// nothing is left in the directory after a close or a kill.
//
// The directory is TONEDECK_STORE_DIR, else $TMPDIR, else /tmp; an Android
// app sets TONEDECK_STORE_DIR to its cache directory.
//
// Threads: one writer (the download thread) appends; any thread reads what
// an append has returned, once it has learned of the append through a lock
// (the queue's). The object outlives both.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tonedeck::payload {

// The directory the store file goes to, read from the environment now:
// call it while no engine thread runs (open), since setenv() must not race
// getenv().
std::string store_directory();

class StoreFile {
public:
    // A new empty store file in DIR; null with a negative errno in *error
    // when none can be made there (missing, not a directory, read-only,
    // full).
    static std::unique_ptr<StoreFile> create(const std::string &dir, int *error);
    ~StoreFile();
    StoreFile(const StoreFile &) = delete;
    StoreFile &operator=(const StoreFile &) = delete;

    // Appends BYTES: their offset in the file, or a negative errno when they
    // could not all be written (the file then takes no more).
    int64_t append(std::span<const uint8_t> bytes);
    // Reads dest.size() bytes at OFFSET: 0, -EIO for fewer, or a negative
    // errno.
    int read(uint64_t offset, std::span<uint8_t> dest) const;
    // Asks the kernel to have these bytes ready for a read soon.
    void read_ahead(uint64_t offset, uint64_t size_bytes) const;

    // Frees the file's blocks before OFFSET (a hole: its size stays, and
    // nothing there is read again), in whole pages. The writer's. Where the
    // file system cannot punch holes (logged once), the file keeps them.
    void punch_before(uint64_t offset);
    // The bytes its blocks take on the disk, and those given back so far.
    uint64_t disk_bytes() const;
    uint64_t punched_bytes() const { return punched_bytes_; }  // the writer's

    uint64_t size_bytes() const { return end_bytes_; }  // the writer's
    const std::string &dir() const { return dir_; }

private:
    StoreFile(int fd, std::string dir) : fd_(fd), dir_(std::move(dir)) {}
    int fd_;
    std::string dir_;
    uint64_t end_bytes_ = 0;  // the writer's
    bool broken_ = false;     // the writer's: a write failed
    uint64_t punched_bytes_ = 0;  // the writer's: the hole at its start
    bool no_holes_ = false;       // the writer's: the file system makes none
};

}  // namespace tonedeck::payload
