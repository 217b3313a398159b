// What the fuzz targets share: an input as a file that needs no disk (a
// memfd, reached by its /proc path), and a check that aborts, so that the
// fuzzer records the input and the replay fails.
//
// Ownership: a MemFile owns its descriptor and closes it when destroyed.
// Threads: the targets run on libFuzzer's thread (or the replay's); nothing
// here is shared.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {

[[noreturn]] inline void fail(const char *what, const char *file, int line) {
    std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", file, line, what);
    std::abort();
}

#define FUZZ_CHECK(cond)                                       \
    do {                                                       \
        if (!(cond)) ::fuzz::fail(#cond, __FILE__, __LINE__); \
    } while (0)

class MemFile {
public:
    MemFile(const uint8_t *data, size_t size) : fd_(memfd_create("tonedeck-fuzz", MFD_CLOEXEC)) {
        FUZZ_CHECK(fd_ >= 0);
        size_t done = 0;
        while (done < size) {
            ssize_t n = write(fd_, data + done, size - done);
            FUZZ_CHECK(n > 0);
            done += static_cast<size_t>(n);
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    MemFile() : MemFile(nullptr, 0) {}
    ~MemFile() { close(fd_); }
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;

    const std::string &path() const { return path_; }

    std::vector<uint8_t> contents() const {
        std::vector<uint8_t> out;
        uint8_t buf[65536];
        off_t at = 0;
        for (ssize_t n; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n) out.insert(out.end(), buf, buf + n);
        return out;
    }

private:
    int fd_;
    std::string path_;
};

// A small deterministic generator seeded from the input, for choices the
// input's bytes are not meant to carry themselves.
inline uint64_t hash_bytes(const uint8_t *data, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; i++) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

}  // namespace fuzz
