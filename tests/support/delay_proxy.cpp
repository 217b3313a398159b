#include "delay_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "loopback.h"

namespace tdtest {

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPollMs = 50;

// One direction of a connection: what was read, each chunk with the time it
// may be written.
class Pipe {
public:
    void push(std::vector<char> bytes, Clock::time_point due) {
        std::lock_guard<std::mutex> lock(mutex_);
        chunks_.push_back({std::move(bytes), due});
        cv_.notify_all();
    }
    // The end of the stream, held until DUE as the chunks are: a peer's
    // close reaches the other end as late as its last byte would.
    void close(Clock::time_point due) {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        close_due_ = due;
        cv_.notify_all();
    }
    // The next chunk once it is due; false once the pipe is closed, empty
    // and its end due, or STOP is set.
    bool pop(std::vector<char> *bytes, const std::atomic<bool> &stop) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stop.load()) return false;
            if (!chunks_.empty()) {
                const Clock::time_point due = chunks_.front().due;
                if (Clock::now() >= due) {
                    *bytes = std::move(chunks_.front().bytes);
                    chunks_.pop_front();
                    return true;
                }
                cv_.wait_until(lock, std::min(due, Clock::now() + std::chrono::milliseconds(kPollMs)));
                continue;
            }
            if (closed_ && Clock::now() >= close_due_) return false;
            cv_.wait_until(lock, closed_ ? std::min(close_due_, Clock::now() + std::chrono::milliseconds(kPollMs))
                                         : Clock::now() + std::chrono::milliseconds(kPollMs));
        }
    }

private:
    struct Chunk {
        std::vector<char> bytes;
        Clock::time_point due;
    };
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Chunk> chunks_;
    bool closed_ = false;
    Clock::time_point close_due_{};
};

bool write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads FROM until it ends into PIPE, each chunk due DELAY later; the
// first one a round trip later still when HANDSHAKE, for the TCP handshake
// that a link of that delay would have cost before the first byte.
void read_side(int from, Pipe &pipe, std::chrono::milliseconds delay, bool handshake, const std::atomic<bool> &stop) {
    std::vector<char> buf(64 * 1024);
    std::chrono::milliseconds extra = handshake ? 2 * delay : std::chrono::milliseconds(0);
    while (!stop.load()) {
        pollfd p{from, POLLIN, 0};
        const int ready = ::poll(&p, 1, kPollMs);
        if (ready < 0) break;
        if (ready == 0) continue;
        const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        pipe.push(std::vector<char>(buf.begin(), buf.begin() + n), Clock::now() + delay + extra);
        extra = std::chrono::milliseconds(0);
    }
    pipe.close(Clock::now() + delay);
}

// Writes what PIPE holds to TO as it comes due; at its end, TO's writing
// side is shut, as the other end's was.
void write_side(int to, Pipe &pipe, const std::atomic<bool> &stop) {
    std::vector<char> bytes;
    while (pipe.pop(&bytes, stop))
        if (!write_all(to, bytes.data(), bytes.size())) break;
    ::shutdown(to, SHUT_WR);
}


}  // namespace

struct DelayProxy::Impl {
    int target_port;
    std::chrono::milliseconds delay;
    int listen_fd = -1;
    int port = -1;
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    std::thread acceptor;
    std::mutex mutex;  // guards links
    struct Link {
        int client = -1, server = -1;
        Pipe up, down;
        std::thread threads[4];
    };
    std::vector<std::unique_ptr<Link>> links;

    void accept_loop() {
        while (!stop.load()) {
            pollfd p{listen_fd, POLLIN, 0};
            if (::poll(&p, 1, kPollMs) <= 0) continue;
            const int client = ::accept(listen_fd, nullptr, nullptr);
            if (client < 0) continue;
            const int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            connections.fetch_add(1);
            auto link = std::make_unique<Link>();
            link->client = client;
            link->server = connect_loopback(target_port);
            if (link->server < 0) {
                ::close(client);
                continue;
            }
            Link *l = link.get();
            l->threads[0] = std::thread(read_side, l->client, std::ref(l->up), delay, true, std::cref(stop));
            l->threads[1] = std::thread(write_side, l->server, std::ref(l->up), std::cref(stop));
            l->threads[2] = std::thread(read_side, l->server, std::ref(l->down), delay, false, std::cref(stop));
            l->threads[3] = std::thread(write_side, l->client, std::ref(l->down), std::cref(stop));
            std::lock_guard<std::mutex> lock(mutex);
            links.push_back(std::move(link));
        }
    }
};

DelayProxy::DelayProxy(int target_port, std::chrono::milliseconds delay) : impl_(std::make_unique<Impl>()) {
    impl_->target_port = target_port;
    impl_->delay = delay;
    impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (impl_->listen_fd >= 0 && ::bind(impl_->listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::listen(impl_->listen_fd, 64) == 0 &&
        ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        impl_->port = ntohs(addr.sin_port);
    if (impl_->port > 0) impl_->acceptor = std::thread(&Impl::accept_loop, impl_.get());
}

DelayProxy::~DelayProxy() {
    impl_->stop.store(true);
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto &link : impl_->links) {
        for (std::thread &t : link->threads)
            if (t.joinable()) t.join();
        ::close(link->client);
        ::close(link->server);
    }
    if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
}

int DelayProxy::port() const { return impl_->port; }

int DelayProxy::connections() const { return impl_->connections.load(); }

}  // namespace tdtest
