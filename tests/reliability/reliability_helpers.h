// What the reliability tests check around every case: open descriptors, the
// files in a directory tree, leaks (LeakSanitizer, in the address-sanitizer
// build), bounded pulls with a guard zone, and a watchdog that turns a hang
// into a failed test.
//
// Ownership and threads: every helper is used from the test's own thread
// except Watchdog, which owns one thread of its own and is safe to poke from
// any thread. None of them takes an engine lock; the pull helper calls
// get_audio_buf() as the playback thread does.
#pragma once

#include <android/log.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "player/player.h"
#include "soundmill/soundmill.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define TONEDECK_HAVE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TONEDECK_HAVE_LSAN 1
#endif
#endif
#ifdef TONEDECK_HAVE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace reliability {

// The open file descriptors of this process.
inline std::vector<std::string> open_fds() {
    std::vector<std::string> out;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return out;
    const int own = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (std::atoi(e->d_name) == own) continue;
        char target[512] = {0};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        out.push_back(std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?"));
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// The descriptors before a case that goes online: the HTTP client started
// (its wake-up pair is the process's for good) and holding no connection.
inline std::vector<std::string> fds_before_online() {
    sm_http_drop_idle_connections();
    return open_fds();
}

// The descriptors after such a case, once the client has closed the
// connections it kept for later requests and the case's servers have seen
// them go (they close their ends a moment later): BEFORE, if nothing leaked.
inline std::vector<std::string> fds_after_online(const std::vector<std::string> &before) {
    sm_http_drop_idle_connections();
    std::vector<std::string> now = open_fds();
    for (int i = 0; i < 100 && now != before; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Refused while a request is alive: the connection a track made
        // ahead for the next one may still be on its way.
        sm_http_drop_idle_connections();
        now = open_fds();
    }
    return now;
}

// A descriptor left open by a case is a leak the sanitizers do not see.
inline ::testing::AssertionResult same_fds(const std::vector<std::string> &before,
                                           const std::vector<std::string> &after) {
    if (before == after) return ::testing::AssertionSuccess();
    auto r = ::testing::AssertionFailure() << "open descriptors changed:";
    for (const auto &f : after)
        if (std::find(before.begin(), before.end(), f) == before.end()) r << "\n  new    " << f;
    for (const auto &f : before)
        if (std::find(after.begin(), after.end(), f) == after.end()) r << "\n  closed " << f;
    return r;
}

// Path (relative to the root) -> size and contents hash of every entry below
// a directory; directories get size -1.
struct TreeEntry {
    int64_t size_bytes = -1;
    uint64_t hash = 0;
    bool operator==(const TreeEntry &) const = default;
};
using Tree = std::map<std::string, TreeEntry>;

inline uint64_t fnv1a(const std::vector<uint8_t> &bytes) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

inline Tree snapshot(const std::string &root) {
    namespace fs = std::filesystem;
    Tree t;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root, ec).string();
        TreeEntry e;
        if (it->is_regular_file(ec)) {
            e.size_bytes = static_cast<int64_t>(it->file_size(ec));
            // Unreadable files (the test made them so) are known by size alone.
            if (access(it->path().c_str(), R_OK) == 0) e.hash = fnv1a(tdtest::read_file(it->path().string()));
        }
        t[rel] = e;
    }
    return t;
}

// The tree after a case equals the tree before plus exactly `allowed_new`
// (paths relative to the root, each of which may or may not have appeared).
inline ::testing::AssertionResult tree_changed_only_by(const Tree &before, const Tree &after,
                                                       const std::vector<std::string> &allowed_new = {}) {
    auto r = ::testing::AssertionFailure();
    bool ok = true;
    for (const auto &[path, entry] : after) {
        auto it = before.find(path);
        if (it == before.end()) {
            if (std::find(allowed_new.begin(), allowed_new.end(), path) == allowed_new.end()) {
                r << "\n  written: " << path << " (" << entry.size_bytes << " bytes)";
                ok = false;
            }
        } else if (!(it->second == entry)) {
            r << "\n  changed: " << path;
            ok = false;
        }
    }
    for (const auto &[path, entry] : before) {
        if (after.find(path) == after.end()) {
            r << "\n  removed: " << path;
            ok = false;
        }
    }
    return ok ? ::testing::AssertionSuccess() : r;
}

// Runs LeakSanitizer now, so that a leak is laid at the door of the case that
// made it rather than found at exit. Without LeakSanitizer it checks nothing
// and says so.
inline ::testing::AssertionResult no_leaks_now() {
#ifdef TONEDECK_HAVE_LSAN
    if (__lsan_do_recoverable_leak_check() != 0)
        return ::testing::AssertionFailure() << "LeakSanitizer found leaks (reported above)";
    return ::testing::AssertionSuccess();
#else
    return ::testing::AssertionSuccess() << "(no LeakSanitizer in this build)";
#endif
}

// One pull as the playback thread makes it: the request, a buffer of
// `capacity_bytes` followed by a guard zone; nothing past the request (or
// the capacity, when that is smaller) may be touched.
struct Pull {
    int result = 0;
    std::vector<uint8_t> bytes;  // the first max(result, 0) bytes of the buffer
    bool guard_intact = true;
};

inline Pull pull_once(int request_bytes, int capacity_bytes) {
    constexpr size_t kGuardBytes = 512;
    constexpr uint8_t kGuard = 0x5A;
    std::vector<uint8_t> buf(static_cast<size_t>(capacity_bytes > 0 ? capacity_bytes : 0) + kGuardBytes, kGuard);
    Pull p;
    p.result = tonedeck::pull_pcm(request_bytes, buf.data(), capacity_bytes);
    const size_t cap = buf.size() - kGuardBytes;
    const size_t limit = std::min(cap, static_cast<size_t>(std::max(request_bytes, 0)));
    for (size_t i = limit; i < buf.size(); i++)
        if (buf[i] != kGuard) p.guard_intact = false;
    if (p.result > 0) p.bytes.assign(buf.begin(), buf.begin() + std::min<size_t>(static_cast<size_t>(p.result), cap));
    return p;
}

// Turns a hang into a failure: unless kick() is called at least every
// `limit`, the process prints what it was doing and exits with status 3.
// There is no way to unblock a deadlocked thread, so the test cannot go on.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit) : limit_(limit), thread_([this] { run(); }) { kick("start"); }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    void kick(const std::string &stage) {
        std::lock_guard<std::mutex> lock(mutex_);
        stage_ = stage;
        last_ = std::chrono::steady_clock::now();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            cv_.wait_for(lock, std::chrono::milliseconds(200));
            if (stop_) break;
            if (std::chrono::steady_clock::now() - last_ > limit_) {
                std::fprintf(stderr, "\nwatchdog: no progress for %lld s, stuck at: %s\n",
                             static_cast<long long>(limit_.count()), stage_.c_str());
                std::fflush(stderr);
                std::_Exit(3);
            }
        }
    }

    std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string stage_;
    std::chrono::steady_clock::time_point last_;
    bool stop_ = false;
    std::thread thread_;
};

// An env variable as a positive integer, else the default.
inline long env_long(const char *name, long fallback) {
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    return (end != v && n > 0) ? n : fallback;
}

}  // namespace reliability
