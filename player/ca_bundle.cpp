#include "player/ca_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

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

// The verdict on the last bundle read.
struct Cached {
    std::string path;
    Identity id;
    CaBundle verdict;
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

// Whether TEXT holds a certificate block that TLS would import.
bool holds_certificate(std::string_view text) {
    for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1)) {
        const std::string_view rest = text.substr(at + kBegin.size());
        for (std::string_view label : kLabels) {
            const std::string end_line = "-----END " + std::string(label) + "-----";
            if (rest.substr(0, label.size() + 5) == std::string(label) + "-----" && rest.find(end_line) != std::string_view::npos)
                return true;
        }
    }
    return false;
}

// Reads and judges the bundle at PATH, open at FD.
CaBundle judge(const std::string &path, int fd) {
    std::string text;
    if (const int err = read_all(fd, &text); err != 0) return unreadable(path, err);
    if (!holds_certificate(text)) return failed(AVERROR_INVALIDDATA, "CA bundle " + path + " holds no PEM certificate");
    CaBundle b;
    b.tls_file = path;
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
    CaBundle verdict = judge(path, fd);
    close(fd);
    // A bundle that could not be read whole is read again next time.
    if (verdict.error == AVERROR_INVALIDDATA || verdict.error == 0) g_cached = Cached{path, id, verdict};
    return verdict;
}

}  // namespace tonedeck
