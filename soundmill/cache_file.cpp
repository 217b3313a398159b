/*
 * Saves a download under a temporary name and gives it its final name once it is complete. open()
 * starts the temporary file, write_at() fills it at the offsets given, and commit() or discard()
 * ends it. An fd_ of zero or more means that a temporary file exists, which is how discard() knows
 * whether there is one to remove.
 */
#include "soundmill/cache_file.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"

namespace soundmill {

namespace {

constexpr char kTemporarySuffix[] = ".part";
constexpr size_t kSuffixBytes = sizeof kTemporarySuffix - 1;

// FNV-1a: a stable hash that keeps two long names with one prefix apart.
uint64_t name_hash(const std::string &text) {
    uint64_t h = 1469598103934665603ull;
    for (char c : text) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    return h;
}

void close_fd(int *fd) {
    if (*fd < 0) return;
    close(*fd);
    *fd = -1;
}

}  // namespace

std::string temporary_name(const std::string &base) {
    if (base.size() + kSuffixBytes <= NAME_MAX) return base + kTemporarySuffix;
    // "~" and 16 hex digits stand for the part of the name that is cut off.
    char tail[18];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(name_hash(base)));
    // With a NAME_MAX of 255 this keeps 233 bytes of the name, then 17 of tail and 5 of suffix, so
    // the result is exactly as long as allowed.
    return base.substr(0, NAME_MAX - kSuffixBytes - (sizeof tail - 1)) + tail + kTemporarySuffix;
}

bool CacheFile::open(const std::string &path) {
    // Must come before the names below change: it removes an earlier temporary file through the
    // old temp_ and dir_fd_.
    discard();
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    base_ = slash == std::string::npos ? path : path.substr(slash + 1);
    path_ = path;
    if (base_.empty() || base_ == "." || base_ == "..") {
        LOGE("cannot open cache file %s: not a file name", path.c_str());
        return false;
    }
    dir_fd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ >= 0) {
        temp_ = temporary_name(base_);
        fd_ = openat(dir_fd_, temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    // Covers both failures, since discard() left fd_ at -1 and a directory that did not open
    // leaves it so.
    if (fd_ < 0) {
        LOGE("cannot open cache file %s: %s", path.c_str(), std::strerror(errno));
        close_all();
        return false;
    }
    return true;
}

bool CacheFile::write_at(int64_t offset, const uint8_t *data, size_t size_bytes) {
    size_t done = 0;
    while (done < size_bytes) {
        ssize_t n = pwrite(fd_, data + done, size_bytes - done, offset + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so it is reported as a full disk instead of
            // being retried forever.
            const int err = n < 0 ? errno : ENOSPC;
            write_failures_.occur(err, ANDROID_LOG_WARN, "cache file write failed: %s", std::strerror(err));
            return false;
        }
        done += static_cast<size_t>(n);
    }
    write_failures_.clear();
    return true;
}

bool CacheFile::commit(int64_t size_bytes) {
    if (fd_ < 0) return false;
    // On disk before the rename: a file that appears at the path is whole
    // even when the power goes right after.
    bool ok = ftruncate(fd_, size_bytes) == 0 && fdatasync(fd_) == 0 &&
              renameat(dir_fd_, temp_.c_str(), dir_fd_, base_.c_str()) == 0;
    if (!ok) {
        // Logged before discard(), whose own calls could overwrite the errno of the step that
        // failed.
        LOGW("cache file %s not kept: %s", path_.c_str(), std::strerror(errno));
        discard();
        return false;
    }
    close_all();
    return true;
}

void CacheFile::discard() {
    // The unlink needs dir_fd_, so it precedes close_all(). After a commit fd_ is -1, and the
    // destructor's call removes nothing.
    if (fd_ >= 0) unlinkat(dir_fd_, temp_.c_str(), 0);
    close_all();
}

void CacheFile::close_all() {
    write_failures_.flush();
    close_fd(&fd_);
    close_fd(&dir_fd_);
}

}  // namespace soundmill
