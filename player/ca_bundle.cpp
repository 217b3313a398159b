#include "player/ca_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>

extern "C" {
#include <libavutil/error.h>
}

namespace tonedeck {

namespace {

// The blocks GnuTLS imports as trusted certificates.
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kLabels[] = {"CERTIFICATE", "X509 CERTIFICATE"};

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    bool operator==(const Identity &o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

Identity identity_of(const struct stat &st) { return Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

// The verdict on the last bundle read, and its copy.
struct Cached {
    std::string path;
    Identity id;
    CaBundle verdict;
    int copy_fd = -1;
};
std::mutex g_bundle_mutex;
Cached g_cached;  // g_bundle_mutex

CaBundle failed(int err, const std::string &line) {
    CaBundle b;
    b.error = err;
    b.error_line = line;
    return b;
}

CaBundle unreadable(const std::string &path, int err) {
    return failed(AVERROR(err), "CA bundle " + path + " cannot be read: " + std::strerror(err));
}

// Reads FD to its end; 0 or an errno.
int read_all(int fd, std::string *out) {
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        out->append(buf, static_cast<size_t>(n));
    }
}

// The certificate blocks of TEXT, each once, in their order, each ending in
// a newline.
std::string certificate_blocks(std::string_view text) {
    std::string out;
    std::unordered_set<std::string_view> seen;
    for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
        const size_t label_at = at + kBegin.size();
        const size_t label_end = text.find("-----", label_at);
        if (label_end == std::string_view::npos) break;
        const std::string_view label = text.substr(label_at, label_end - label_at);
        bool wanted = false;
        for (std::string_view l : kLabels) wanted = wanted || label == l;
        if (!wanted) continue;
        const std::string end_line = "-----END " + std::string(label) + "-----";
        const size_t end_at = text.find(end_line, label_end);
        if (end_at == std::string_view::npos) break;
        const std::string_view block = text.substr(at, end_at + end_line.size() - at);
        if (seen.insert(block).second) {
            out.append(block);
            out.push_back('\n');
        }
        at = end_at;
    }
    return out;
}

// An unnamed memory file holding TEXT, or -1.
int memory_file(const std::string &text) {
#ifdef SYS_memfd_create
    const int fd = static_cast<int>(syscall(SYS_memfd_create, "ca-bundle", 1U /* MFD_CLOEXEC */));
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return fd;
#else
    (void)text;
    return -1;
#endif
}

// Reads and judges the bundle at PATH, open at FD.
CaBundle judge(const std::string &path, int fd, int *copy_fd) {
    std::string text;
    if (const int err = read_all(fd, &text); err != 0) return unreadable(path, err);
    const std::string blocks = certificate_blocks(text);
    if (blocks.empty()) return failed(AVERROR_INVALIDDATA, "CA bundle " + path + " holds no PEM certificate");
    CaBundle b;
    *copy_fd = memory_file(blocks);
    b.tls_file = *copy_fd >= 0 ? "/proc/self/fd/" + std::to_string(*copy_fd) : path;
    return b;
}

}  // namespace

CaBundle prepare_ca_bundle(const std::string &path) {
    // Opened every time, so that a bundle that can no longer be read fails
    // the open as it did; read only when it is not the one judged last.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return unreadable(path, errno);
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return failed(AVERROR(EINVAL), "CA bundle " + path + " is not a file");
    }
    std::lock_guard<std::mutex> lock(g_bundle_mutex);
    const Identity id = identity_of(st);
    if (!g_cached.path.empty() && g_cached.path == path && g_cached.id == id) {
        close(fd);
        return g_cached.verdict;
    }
    int copy_fd = -1;
    CaBundle verdict = judge(path, fd, &copy_fd);
    close(fd);
    // A bundle that could not be read whole is read again next time.
    if (verdict.error == AVERROR_INVALIDDATA || verdict.error == 0) {
        if (g_cached.copy_fd >= 0) close(g_cached.copy_fd);
        g_cached = Cached{path, id, verdict, copy_fd};
    } else if (copy_fd >= 0) {
        close(copy_fd);
    }
    return verdict;
}

}  // namespace tonedeck
