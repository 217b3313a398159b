// The auto-download cache file, which appears at its path only when whole.
//
// The bytes go to a temporary file beside the path (same directory, so that
// the final rename is one step on one file system), named after it; commit()
// renames it onto the path, discard() removes it. A process killed while
// saving leaves only the temporary file, never a partial file at the path,
// and the next download to that path starts its temporary file over.
//
// The file is reached through its directory (openat, renameat), so that the
// temporary name, which is longer than the path's own, fits wherever the path
// itself does: the directory's name is never longer than the path, and the
// temporary name is cut to NAME_MAX.
//
// Not thread-safe: the media layer guards it with its saving lock. The crash
// handler finishes a saving through commit() or discard(): they make few
// calls (close, rename, unlink), but are not async-signal-safe as a whole
// (commit() logs a rename that fails).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace soundmill {

// The temporary file's name for a file named BASE (no directory).
std::string temporary_name(const std::string &base);

class CacheFile {
public:
    CacheFile() = default;
    ~CacheFile() { discard(); }
    CacheFile(const CacheFile &) = delete;
    CacheFile &operator=(const CacheFile &) = delete;

    // Starts an empty temporary file for PATH, replacing one that a killed
    // process left; false (with the reason logged) when it cannot be made.
    bool open(const std::string &path);
    bool is_open() const { return fd_ >= 0; }
    const std::string &path() const { return path_; }

    // Writes at OFFSET of the file; false when the write failed.
    bool write_at(int64_t offset, const uint8_t *data, size_t size_bytes);

    // Cuts the file to SIZE_BYTES, puts it on disk and renames it onto the
    // path. On failure the temporary file is removed and false returned.
    bool commit(int64_t size_bytes);

    // Removes the temporary file. Harmless when nothing is open.
    void discard();

private:
    void close_all();

    int dir_fd_ = -1;
    int fd_ = -1;
    std::string path_;
    std::string base_;
    std::string temp_;
};

}  // namespace soundmill
