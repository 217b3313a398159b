// The auto-download cache file, which appears at its path only when whole.
//
// Each download writes a file of its own in the path's directory (the same
// file system, so that the final rename is one step): an unnamed file
// (O_TMPFILE) where the file system has them, else a temporary name of its
// own, the path's name with a random token and ".part". commit() gives the
// file a temporary name (if it has none yet) and renames it onto the path;
// discard() drops it. So the path holds a whole track or what was there
// before, never a part, and two downloads to one path never share a file:
// the last to commit wins, and each commit is whole.
//
// A process killed while saving leaves nothing when the file was unnamed.
// A named temporary file is locked (flock) by its writer while it is written;
// the next download to the same path removes those whose writer is gone (the
// lock is free), so they do not pile up. A kill in the moment between
// naming an unnamed file and its rename leaves such a name too.
//
// The file is reached through its directory (openat, renameat), so that the
// temporary name, which is longer than the path's own, fits wherever the path
// itself does: the directory's name is never longer than the path, and the
// temporary name is cut to NAME_MAX.
//
// The file is a readable regular file while it is written, through fd().
//
// Not thread-safe: the media layer guards it with its saving lock. The crash
// handler finishes a saving through commit() or discard(): they make few
// calls (close, link, rename, unlink), but are not async-signal-safe as a
// whole (commit() logs a rename that fails).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "common/log_gate.h"

namespace soundmill {

// The temporary name for a file named BASE (no directory) with TOKEN (16 hex
// digits); fits NAME_MAX.
std::string temporary_name(const std::string &base, const std::string &token);
// Whether NAME is a temporary name of a file named BASE, with any token.
bool is_temporary_name(const std::string &base, const std::string &name);

class CacheFile {
public:
    CacheFile() = default;
    ~CacheFile() { discard(); }
    CacheFile(const CacheFile &) = delete;
    CacheFile &operator=(const CacheFile &) = delete;

    // Starts an empty file of this download for PATH, after removing the
    // temporary files that earlier downloads to PATH left behind; false
    // (with the reason logged) when it cannot be made.
    bool open(const std::string &path);
    // Starts an empty file of this download that is never renamed onto a
    // path: unnamed in DIR (or named and unlinked at once where DIR has no
    // unnamed files), so that nothing of it outlives the process. commit()
    // refuses it. false when DIR cannot take one.
    bool open_scratch(const std::string &dir);
    bool is_open() const { return fd_ >= 0; }
    bool is_scratch() const { return scratch_; }
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }

    // Writes at OFFSET of the file; false when the write failed. A failing
    // write is logged once for each reason in a row, not once per write (a
    // full disk fails every one of them).
    bool write_at(int64_t offset, const uint8_t *data, size_t size_bytes);

    // Reads back bytes written before (a demuxer that comes there again
    // reads them here instead of over the network); false when the read
    // failed or came short.
    bool read_at(int64_t offset, uint8_t *data, size_t size_bytes) const;

    // Cuts the file to SIZE_BYTES, puts it on disk and renames it onto the
    // path. On failure the file is dropped and false returned.
    bool commit(int64_t size_bytes);

    // Drops the file. Harmless when nothing is open.
    void discard();

private:
    void remove_stale_temporaries();
    bool open_named();
    bool give_name();
    void close_all();

    tonedeck::LogGate write_failures_;
    int dir_fd_ = -1;
    int fd_ = -1;
    bool named_ = false;    // temp_ names the file now
    bool scratch_ = false;  // open_scratch()'s: never renamed
    // A kept bytes' file that failed a write takes no more (a full disk does
    // not get better for this track, and every packet would try again).
    bool scratch_failed_ = false;
    std::string path_;
    std::string base_;
    std::string temp_;       // the temporary name, chosen at open
    std::string proc_path_;  // /proc/self/fd/N of an unnamed file, for linkat
};

#ifdef TONEDECK_TEST_HOOKS
// Whether downloads may use unnamed files; off, they use temporary names as
// on a file system without O_TMPFILE.
void set_unnamed_files_allowed(bool allowed);
#endif

}  // namespace soundmill
