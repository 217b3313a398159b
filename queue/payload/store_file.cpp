/*
 * Writes payloads end to end into one scratch file and reads them back by offset. append() hands
 * out the offsets that read() takes. end_bytes_ marks where the next write goes, and
 * punched_bytes_ how far the front has been given back. A failed write or a failed punch sets a
 * flag that ends further attempts of its kind, while reads go on.
 */
#include "queue/payload/store_file.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/log.h"

#include "common/scratch_file.h"
#include "queue/payload/file_io.h"

namespace tonedeck::payload {

namespace {

std::string from_env(const char *name) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? std::string(v) : std::string();
}

}  // namespace

std::string store_directory() {
    std::string dir = from_env("TONEDECK_STORE_DIR");
    if (dir.empty()) dir = from_env("TMPDIR");
    return dir.empty() ? std::string("/tmp") : dir;
}

std::unique_ptr<StoreFile> StoreFile::create(const std::string &dir, int *error) {
    const int fd = tonedeck::open_scratch_file(dir, ".tonedeck-store", true);
    if (fd < 0) {
        *error = fd;
        return nullptr;
    }
    *error = 0;
    return std::unique_ptr<StoreFile>(new StoreFile(fd, dir));
}

StoreFile::~StoreFile() { close(fd_); }

int64_t StoreFile::append(std::span<const uint8_t> bytes) {
    if (broken_) return -EIO;
    const int err = write_at(fd_, end_bytes_, bytes);
    if (err < 0) {
        broken_ = true;
        return err;
    }
    // The end moves only after a whole write: with 1000 bytes held, appending 24 returns 1000 and
    // leaves the end at 1024.
    const uint64_t at = end_bytes_;
    end_bytes_ += bytes.size();
    return static_cast<int64_t>(at);
}

int StoreFile::read(uint64_t offset, std::span<uint8_t> dest) const {
    const int64_t n = read_at(fd_, offset, dest);
    if (n < 0) return static_cast<int>(n);
    return static_cast<size_t>(n) == dest.size() ? 0 : -EIO;
}

void StoreFile::punch_before(uint64_t offset) {
    constexpr uint64_t kPageBytes = 4096;
    // Rounded down, so the page that holds OFFSET stays: with 9000 bytes in the file, an OFFSET of
    // 10000 becomes 9000, then 8192. Only the part past punched_bytes_ is punched.
    offset = std::min(offset, end_bytes_) / kPageBytes * kPageBytes;
    if (no_holes_ || offset <= punched_bytes_) return;
    if (fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(punched_bytes_),
                  static_cast<off_t>(offset - punched_bytes_)) != 0) {
        no_holes_ = true;
        LOGW("the store file in %s cannot give back what playback has left behind: %s", dir_.c_str(),
             strerror(errno));
        return;
    }
    punched_bytes_ = offset;
}

uint64_t StoreFile::disk_bytes() const {
    struct stat st {};
    // st_blocks counts units of 512 bytes, whatever the file system's own block size.
    return fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

void StoreFile::read_ahead(uint64_t offset, uint64_t size_bytes) const {
    posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(size_bytes), POSIX_FADV_WILLNEED);
}

}  // namespace tonedeck::payload
