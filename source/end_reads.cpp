#include "source/end_reads.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace soundmill {

std::string resource_kind(const std::string &url) {
    const size_t scheme_end = url.find("://");
    const size_t host_end = scheme_end == std::string::npos ? url.size() : url.find_first_of("/?#", scheme_end + 3);
    const size_t path_end = std::min(url.size(), url.find_first_of("?#", host_end == std::string::npos ? 0 : host_end));
    std::string kind = url.substr(0, host_end);
    if (host_end != std::string::npos && host_end < path_end) {
        const std::string path = url.substr(host_end, path_end - host_end);
        const size_t dot = path.rfind('.');
        if (dot != std::string::npos && path.find('/', dot) == std::string::npos) kind += " " + path.substr(dot + 1);
    }
    for (char &c : kind)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return kind;
}

namespace {

class TailMemory {
public:
    int64_t bytes_of(const std::string &kind) {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = bytes_.find(kind);
        return it != bytes_.end() ? it->second : 0;
    }
    void note(const std::string &kind, int64_t read_bytes) {
        if (read_bytes <= 0) return;
        // A little more than this track's: the next one's index may be longer.
        const int64_t wanted =
            std::min(kMaxBytes, (read_bytes + read_bytes / 4 + kStepBytes - 1) / kStepBytes * kStepBytes);
        std::lock_guard<std::mutex> hold(lock_);
        if (bytes_.size() >= kMaxKinds && bytes_.count(kind) == 0) bytes_.clear();
        int64_t &bytes = bytes_[kind];
        bytes = std::max(bytes, wanted);
    }

    void forget() {
        std::lock_guard<std::mutex> hold(lock_);
        bytes_.clear();
    }

private:
    static constexpr int64_t kStepBytes = 4096;
    // An M4A's index of half an hour; an MP3 with a large tag at its end
    // (a picture in an APEv2 tag) teaches no more than this either, since a
    // track downloaded to its end gets the bytes asked for twice.
    static constexpr int64_t kMaxBytes = 256 * 1024;
    static constexpr size_t kMaxKinds = 64;
    std::mutex lock_;
    std::map<std::string, int64_t> bytes_;
};

TailMemory &tail_memory() {
    static TailMemory *memory = new TailMemory;
    return *memory;
}

}  // namespace

int64_t end_read_bytes(const std::string &kind) { return tail_memory().bytes_of(kind); }
void note_end_read(const std::string &kind, int64_t read_bytes) { tail_memory().note(kind, read_bytes); }
void forget_end_reads() { tail_memory().forget(); }

}  // namespace soundmill
