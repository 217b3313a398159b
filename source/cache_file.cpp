#include "source/cache_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/scratch_file.h"

namespace soundmill {

namespace {

constexpr char kTemporarySuffix[] = ".part";
constexpr size_t kSuffixBytes = sizeof kTemporarySuffix - 1;
constexpr size_t kTokenBytes = 16;
// A temporary name already taken, or removed under us by a cleaner: try
// another token.
constexpr int kNameAttempts = 8;

#ifdef TONEDECK_TEST_HOOKS
std::atomic<bool> g_unnamed_allowed{true};  // atomic, no lock
bool unnamed_allowed() { return g_unnamed_allowed.load(); }
#else
constexpr bool unnamed_allowed() { return true; }
#endif

// FNV-1a: a stable hash that keeps two long names with one prefix apart.
uint64_t name_hash(const std::string &text) {
    uint64_t h = 1469598103934665603ull;
    for (char c : text) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    return h;
}

// The part of a temporary name before its token: BASE, cut (with a hash of
// what was cut) so that the whole name fits NAME_MAX.
std::string stem_of(const std::string &base) {
    const size_t room = NAME_MAX - kSuffixBytes - kTokenBytes - 1;
    if (base.size() <= room) return base;
    char tail[18];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(name_hash(base)));
    return base.substr(0, room - (sizeof tail - 1)) + tail;
}

// 16 hex digits unlikely to repeat across processes and calls.
std::string new_token() {
    static std::atomic<uint64_t> counter{0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t x = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(now.tv_nsec) ^
                 (static_cast<uint64_t>(now.tv_sec) << 20) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    // splitmix64's finaliser spreads every bit over the token.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    char text[kTokenBytes + 1];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(x));
    return text;
}

void close_fd(int *fd) {
    if (*fd < 0) return;
    close(*fd);
    *fd = -1;
}

}  // namespace

std::string temporary_name(const std::string &base, const std::string &token) {
    return stem_of(base) + "." + token + kTemporarySuffix;
}

bool is_temporary_name(const std::string &base, const std::string &name) {
    const std::string stem = stem_of(base);
    if (name.size() != stem.size() + 1 + kTokenBytes + kSuffixBytes) return false;
    if (name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != '.') return false;
    if (name.compare(name.size() - kSuffixBytes, kSuffixBytes, kTemporarySuffix) != 0) return false;
    for (size_t i = stem.size() + 1; i < stem.size() + 1 + kTokenBytes; i++)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    return true;
}

#ifdef TONEDECK_TEST_HOOKS
void set_unnamed_files_allowed(bool allowed) { g_unnamed_allowed.store(allowed); }
#endif

bool CacheFile::open(const std::string &path) {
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
    if (dir_fd_ < 0) {
        LOGE("cannot open cache file %s: %s", path.c_str(), std::strerror(errno));
        close_all();
        return false;
    }
    remove_stale_temporaries();
    temp_ = temporary_name(base_, new_token());
    if (unnamed_allowed()) fd_ = openat(dir_fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
        // Locked like a named one, for the moment it is named at commit.
        flock(fd_, LOCK_EX | LOCK_NB);
        proc_path_ = "/proc/self/fd/" + std::to_string(fd_);
        return true;
    }
    // No unnamed files here (or not allowed): a name of its own.
    if (open_named()) return true;
    LOGE("cannot open cache file %s: %s", path.c_str(), std::strerror(errno));
    close_all();
    return false;
}

bool CacheFile::open_scratch(const std::string &dir) {
    discard();
    path_ = dir;
    base_.clear();
    // A kept download, which nothing renames: it has a name only where the
    // file system cannot do without.
    fd_ = tonedeck::open_scratch_file(dir, ".tonedeck-keep", unnamed_allowed());
    if (fd_ < 0) {
        errno = -fd_;
        fd_ = -1;
    }
    scratch_ = fd_ >= 0;
    return scratch_;
}

bool CacheFile::open_named() {
    for (int attempt = 0; attempt < kNameAttempts; attempt++) {
        if (attempt > 0) temp_ = temporary_name(base_, new_token());
        fd_ = openat(dir_fd_, temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        // A cleaner may take the file between its creation and the lock; it
        // then has no name any more, and another is made.
        struct stat st{};
        if (flock(fd_, LOCK_EX) == 0 && fstat(fd_, &st) == 0 && st.st_nlink > 0) {
            named_ = true;
            return true;
        }
        close_fd(&fd_);
    }
    errno = EEXIST;
    return false;
}

// A temporary name of this path whose lock is free belongs to a download
// that ended without finishing (its process was killed).
void CacheFile::remove_stale_temporaries() {
    const int list_fd = openat(dir_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return;
    DIR *dir = fdopendir(list_fd);
    if (dir == nullptr) {
        close(list_fd);
        return;
    }
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (!is_temporary_name(base_, name)) continue;
        const int fd = openat(dir_fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && unlinkat(dir_fd_, name.c_str(), 0) == 0)
            LOGI("removed %s, left by a download to %s that did not finish", name.c_str(), path_.c_str());
        close(fd);
    }
    closedir(dir);
}

bool CacheFile::write_at(int64_t offset, const uint8_t *data, size_t size_bytes) {
    if (scratch_failed_) return false;
    size_t done = 0;
    while (done < size_bytes) {
        ssize_t n = pwrite(fd_, data + done, size_bytes - done, offset + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : ENOSPC;
            if (scratch_) {
                LOGW("kept bytes' file in %s: a write failed (%s); no more of this track's bytes are kept", path_.c_str(),
                     std::strerror(err));
                scratch_failed_ = true;
            } else {
                write_failures_.occur(err, ANDROID_LOG_WARN, "cache file write failed: %s", std::strerror(err));
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    write_failures_.clear();
    return true;
}

// An unnamed file gets its temporary name: a link cannot replace a file,
// the rename after it can.
bool CacheFile::give_name() {
    if (named_) return true;
    if (linkat(AT_FDCWD, proc_path_.c_str(), dir_fd_, temp_.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
        linkat(fd_, "", dir_fd_, temp_.c_str(), AT_EMPTY_PATH) != 0)
        return false;
    named_ = true;
    return true;
}

bool CacheFile::read_at(int64_t offset, uint8_t *data, size_t size_bytes) const {
    size_t done = 0;
    while (done < size_bytes) {
        ssize_t n = pread(fd_, data + done, size_bytes - done, offset + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            LOGW("cache file read failed: %s", n == 0 ? "short file" : std::strerror(errno));
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool CacheFile::commit(int64_t size_bytes) {
    if (fd_ < 0 || scratch_) return false;
    // On disk before the rename: a file that appears at the path is whole
    // even when the power goes right after.
    bool ok = ftruncate(fd_, size_bytes) == 0 && fdatasync(fd_) == 0 && give_name() &&
              renameat(dir_fd_, temp_.c_str(), dir_fd_, base_.c_str()) == 0;
    if (!ok) {
        LOGW("cache file %s not kept: %s", path_.c_str(), std::strerror(errno));
        discard();
        return false;
    }
    named_ = false;
    close_all();
    return true;
}

void CacheFile::discard() {
    if (fd_ >= 0 && named_) unlinkat(dir_fd_, temp_.c_str(), 0);
    named_ = false;
    close_all();
}

void CacheFile::close_all() {
    scratch_ = false;
    write_failures_.flush();
    close_fd(&fd_);
    close_fd(&dir_fd_);
}

}  // namespace soundmill
