// Drives the engine as the bridge does, without Java: init, open, pulls,
// close, and waits on the download thread.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include "player/player.h"
#include "test_support.h"

namespace engine_test {

// How long the engine tests wait for the download thread to reach a state.
inline constexpr std::chrono::seconds kWait{20};

// What a pull of the network and store tests asks for, and the buffer it
// gets: room for the request and the largest frame of the fixtures.
inline constexpr int kPullBytes = 8192;
inline constexpr int kPullCapacityBytes = kPullBytes + 65536;

inline int queued_packets() {
    pthread_mutex_lock(&g_queue_mutex);
    int n = packetqueue.nb_packet;
    pthread_mutex_unlock(&g_queue_mutex);
    return n;
}

inline int cursor() {
    pthread_mutex_lock(&g_queue_mutex);
    int n = packetqueue.current_no_packet;
    pthread_mutex_unlock(&g_queue_mutex);
    return n;
}

// Feeds a file into a FIFO in pieces that the test releases.
class FifoSource {
public:
    explicit FifoSource(const std::string &file) : bytes_(tdtest::read_file(file)) {
        path_ = tdtest::temp_dir() + "/fifo-" + std::to_string(counter_++);
        EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
        // Read-write, so that neither end blocks in open.
        fd_ = ::open(path_.c_str(), O_RDWR);
        EXPECT_GE(fd_, 0);
        // Room for what the tests write ahead of the reader.
        fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
    }
    ~FifoSource() {
        if (fd_ >= 0) ::close(fd_);
        unlink(path_.c_str());
    }
    const std::string &path() const { return path_; }
    size_t size() const { return bytes_.size(); }
    size_t sent() const { return sent_; }

    // Writes the next `n` bytes (fewer at the end).
    void feed(size_t n) {
        n = std::min(n, bytes_.size() - sent_);
        size_t done = 0;
        while (done < n) {
            ssize_t w = ::write(fd_, bytes_.data() + sent_ + done, n - done);
            ASSERT_GT(w, 0);
            done += static_cast<size_t>(w);
        }
        sent_ += n;
    }
    // Ends the stream: the reader sees the end of input once it has read
    // what is in the pipe.
    void finish() {
        feed(bytes_.size() - sent_);
        ::close(fd_);
        fd_ = -1;
    }

private:
    static inline int counter_ = 0;
    std::vector<uint8_t> bytes_;
    std::string path_;
    int fd_ = -1;
    size_t sent_ = 0;
};

// One player session for the length of a test: init on construction, close
// (if anything is open) on destruction.
class Session {
public:
    Session() { EXPECT_EQ(init_audioplayer(), 1); }
    ~Session() { close_audioplayer(); }

    int open(const std::string &path, int auto_download = 0) { return open_input(path.c_str(), auto_download); }

    bool wait_download() {
        return tdtest::wait_until([] { return is_download_over() == 1; }, kWait);
    }

    // Pulls PCM with the given request and buffer capacity until a call
    // returns 0 twice in a row after the download is over. Every call's buffer
    // is followed by a guard zone that must stay untouched. `after_each` hears
    // the bytes pulled so far after every call that gave some.
    std::vector<uint8_t> pull_all(int request_bytes, int capacity_bytes, int max_calls = 1 << 20,
                                  const std::function<void(size_t)> &after_each = {}) {
        constexpr int kGuardBytes = 4096;
        constexpr uint8_t kGuard = 0xA5;
        std::vector<uint8_t> out;
        std::vector<uint8_t> buf(static_cast<size_t>(capacity_bytes) + kGuardBytes);
        int zeros = 0;
        for (int call = 0; call < max_calls && zeros < 2; call++) {
            std::fill(buf.begin(), buf.end(), kGuard);
            int n = tonedeck::pull_pcm(request_bytes, buf.data(), capacity_bytes);
            EXPECT_GE(n, 0) << "call " << call;
            EXPECT_LE(n, capacity_bytes) << "call " << call;
            for (int i = capacity_bytes; i < capacity_bytes + kGuardBytes; i++) {
                if (buf[static_cast<size_t>(i)] != kGuard) {
                    ADD_FAILURE() << "call " << call << " wrote past its capacity at byte " << i;
                    return out;
                }
            }
            if (n < 0) break;
            if (n > 0) {
                zeros = 0;
                out.insert(out.end(), buf.begin(), buf.begin() + n);
                if (after_each) after_each(out.size());
            } else if (is_download_over() == 1) {
                zeros++;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return out;
    }
};

// AMR-NB's float samples through the factor-20000 truncation, written out
// here on its own rather than through the engine's conversion.
inline std::vector<uint8_t> float_reference_as_short(const std::vector<uint8_t> &f32) {
    std::vector<uint8_t> out;
    out.reserve(f32.size() / 2);
    for (size_t i = 0; i + 4 <= f32.size(); i += 4) {
        float f;
        std::memcpy(&f, &f32[i], 4);
        auto v = static_cast<uint16_t>(static_cast<int32_t>(f * 20000.0f));
        out.push_back(static_cast<uint8_t>(v & 0xff));
        out.push_back(static_cast<uint8_t>(v >> 8));
    }
    return out;
}

}  // namespace engine_test
